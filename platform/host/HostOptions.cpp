// The host's command line, read with CLI11: the options of Settings.h and
// the agents, config files and libraries to load.
#include "host/HostOptions.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <string>

#include "host/Suggest.h"
#include "host/Version.h"
#include "vemo/runtime/Platform.h"

namespace vemo::host {
namespace {

// Builds a CLI11 parser whose options write into one local HostOptions, runs it, and returns
// either those options or an exit status. The agent, config and library options are declared by
// hand, while the platform settings come from the hostSettings() table and pass through
// setFromText. Conflicts between settings are checked once parsing has filled them in. Help and
// version requests end with the status CLI11 gives, and every other parse error prints a
// diagnostic line and gives 2.
constexpr const char* kFooter = R"(
The host's own agent libraries (lib/vemo/agents/ beside bin/) load without
--load. An agent's arguments are key=value texts; those of the ring agent
Torvane.SampleAgent3, and the config file's format ([platform] takes every
setting above by its option name without "--", e.g. threads = 2; name is the
platform name), are in README.md.

Exit status: 0 after a clean stop (--run-for, SIGINT or SIGTERM) or a
--dump-config; 1 when an agent failed at start-up or the host failed while
running; 2 for a usage error (a bad option or config file, an unknown class,
an agent name given twice, a --listen address that cannot be taken), before
any agent starts.)";

// A file that must exist; no description, so the help shows only the
// option's value name.
CLI::Validator existingFile() {
  // A CLI11 validator accepts by returning an empty string; other text is the error. With the
  // error_code overload, a path that cannot be examined is refused here instead of throwing a
  // filesystem exception.
  return CLI::Validator(
      [](std::string& path) -> std::string {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return "no such file: " + path;
        return {};
      },
      "");
}

// CLI11 keeps long names without their dashes, so they are put back to compare with what the user
// typed.
std::vector<std::string> optionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* o : app.get_options()) {
    for (const auto& n : o->get_lnames()) names.push_back("--" + n);
  }
  return names;
}

// The message for arguments the parser did not expect: a misspelt option
// gets a hint.
std::string unexpected(const CLI::App& app, const CLI::ExtrasError& e) {
  // The first word that looks like a long option decides the message: "--thread=4" is reported as
  // "--thread". A bare "--", a short option or a stray word is passed over, and if nothing else
  // remains CLI11's own text is used.
  for (const auto& word : app.remaining()) {
    if (word.size() < 3 || word.rfind("--", 0) != 0) continue;
    const std::string name = word.substr(0, word.find('='));
    return "unknown option " + name + didYouMean(name, optionNames(app));
  }
  return e.what();
}

}  // namespace

ParseResult parseCommandLine(int argc, const char* const* argv) {
  CLI::App app{
      "vemo: runs agents from agent class libraries on a few worker threads.\n"
      "Trace lines of the agents go to standard output, diagnostics to standard error.",
      "vemo"};
  app.set_version_flag("--version", std::string("vemo ") + kVersion);
  app.get_formatter()->column_width(34);
  app.footer(kFooter);

  // The callbacks below hold references to this object and run during parse(), so it has to be
  // declared before them and outlive that call.
  HostOptions o;
  // Each --agent takes exactly one value, so the text has to be quoted as a single word, and
  // TakeAll gathers the repeats in order. Without these limits a vector option would also swallow
  // the words that follow it.
  app.add_option("--agent", o.agents,
                 "Start an agent (repeatable), e.g. \"a1 Torvane.SampleAgent3 first=true\"")
      ->type_name("\"NAME CLASS [ARG...]\"")
      ->allow_extra_args(false)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--config", o.configs,
                 "Read settings ([platform]) and agents ([[agents]]) from a TOML file (repeatable)")
      ->check(existingFile())
      ->type_name("FILE")
      ->allow_extra_args(false)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--load", o.libraries, "Load agent classes from a shared library (repeatable)")
      ->check(existingFile())
      ->type_name("PATH")
      ->allow_extra_args(false)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--dump-config", o.dumpConfig,
               "Print the settings and agents the host would run with (options and config files "
               "merged) as a config file, and exit");

  // The callbacks keep a reference to spec until parse(), so hostSettings() must return a table
  // that outlives this loop.
  for (const auto& spec : hostSettings()) {
    const std::string name(spec.option);
    const std::string help(spec.help);
    if (std::holds_alternative<setting::Flag>(spec.field)) {
      app.add_flag_function(
          name, [&o, &spec](std::int64_t) { setFromText(spec, "true", o.settings); }, help);
      continue;
    }
    // A text that setFromText refuses becomes a ValidationError carrying the option's name. That
    // is a ParseError, so it leaves through the last handler below with status 2. The name is
    // captured by copy because it ends with this iteration.
    const auto store = [&o, &spec, name](const std::string& text) {
      if (auto wrong = setFromText(spec, text, o.settings))
        throw CLI::ValidationError(name, *wrong);
    };
    CLI::Option* option = nullptr;
    if (std::holds_alternative<setting::TextList>(spec.field)) {
      // A repeatable setting reaches setFromText once per text, in command line order, so a bad
      // one is reported by itself.
      option = app.add_option_function<std::vector<std::string>>(
          name,
          [store](const std::vector<std::string>& texts) {
            for (const auto& t : texts) store(t);
          },
          help);
      option->allow_extra_args(false)->expected(1)->multi_option_policy(
          CLI::MultiOptionPolicy::TakeAll);
    } else {
      option = app.add_option_function<std::string>(name, store, help);
    }
    option->type_name(std::string(spec.typeName));
  }

  try {
    app.parse(argc, argv);
    // Two settings can each be valid and still clash, which shows only after all are read.
    // Throwing inside the try sends the conflict down the same path as other bad options.
    if (auto conflict = conflictIn(o.settings, false)) throw CLI::ValidationError(*conflict);
  } catch (const CLI::CallForHelp& e) {
    // The help, version and extra-argument errors all derive from ParseError, so their handlers
    // must stay ahead of the general one. For this one exit() prints the help and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError& e) {
    runtime::writeDiagnosticLine(unexpected(app, e) + "\nRun with --help for the options.");
    return 2;
  } catch (const CLI::ParseError& e) {
    runtime::writeDiagnosticLine(std::string(e.what()) + "\nRun with --help for the options.");
    return 2;
  }
  return o;
}

}  // namespace vemo::host
