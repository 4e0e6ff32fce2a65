#include "host/HostOptions.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "host/Version.h"

namespace vemo::host {
namespace {

// Validators with messages a user can act on.
CLI::Validator wholeNumber(unsigned long low, unsigned long high) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        std::size_t used = 0;
        unsigned long value = 0;
        try {
          value = text.empty() || text[0] == '-' ? 0 : std::stoul(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used == 0 || used != text.size()) return "\"" + text + "\" is not a whole number";
        if (value < low || value > high) {
          return "must be from " + std::to_string(low) + " to " + std::to_string(high) + ", not " +
                 text;
        }
        return {};
      },
      "");
}

CLI::Validator seconds() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::size_t used = 0;
        double value = -1;
        try {
          value = std::stod(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used == 0 || used != text.size() || !(value >= 0) || value > 1e9) {
          return "\"" + text + "\" is not a number of seconds (0 or more)";
        }
        return {};
      },
      "");
}

}  // namespace

ParseResult parseCommandLine(int argc, const char* const* argv) {
  CLI::App app{
      "vemo: runs agents from agent class libraries on a few worker threads.\n"
      "Trace lines of the agents go to standard output, diagnostics to standard error.",
      "vemo"};
  app.set_version_flag("--version", std::string("vemo ") + kVersion);
  app.get_formatter()->column_width(34);

  HostOptions o;
  std::string platformName;
  unsigned threads = 0;
  double runFor = 0;
  std::string listen;
  std::string publicUrl;
  auto* nameOpt = app.add_option("--platform-name", platformName,
                                 "Name of this platform (default: unique per running host)");
  auto* threadsOpt = app.add_option("--threads", threads, "Worker threads (default: one per core)")
                         ->check(wholeNumber(1, 1024));
  auto* runForOpt =
      app.add_option("--run-for", runFor,
                     "Stop cleanly after SECONDS (default: run until SIGINT or SIGTERM)")
          ->check(seconds())
          ->type_name("SECONDS");
  app.add_option(
         "--agent", o.agents,
         "Start an agent: \"NAME CLASS [ARG...]\", e.g. \"a1 Torvane.SampleAgent3 first=true\"")
      ->type_name("\"NAME CLASS [ARG...]\"")
      ->allow_extra_args(false);
  app.add_option("--config", o.configs, "Read platform settings and agents from a TOML file")
      ->check(CLI::ExistingFile)
      ->type_name("FILE")
      ->allow_extra_args(false);
  app.add_option("--load", o.libraries, "Load agent classes from a shared library (repeatable)")
      ->check(CLI::ExistingFile)
      ->type_name("PATH")
      ->allow_extra_args(false);
  app.add_option("--mailbox-limit", o.mailboxLimit,
                 "Messages that may wait for one agent; past it senders get a failure")
      ->check(wholeNumber(1, 100'000'000))
      ->capture_default_str();
  auto* listenOpt =
      app.add_option(
             "--listen", listen,
             "Address to take messages from other hosts on (default: 127.0.0.1 at a free port)")
          ->type_name("HOST:PORT");
  auto* publicOpt = app.add_option("--public-url", publicUrl,
                                   "Address other hosts should use, e.g. http://host:7788/acc")
                        ->type_name("URL");
  auto* allowOpt =
      app.add_option(
             "--allow", o.allow,
             "Peer network that may connect, e.g. 10.0.0.0/8 (repeatable; default: loopback only)")
          ->type_name("CIDR")
          ->allow_extra_args(false);
  std::size_t perPeer = 0;
  auto* perPeerOpt =
      app.add_option("--max-connections-per-peer", perPeer,
                     "Incoming connections one peer address may hold open (default: 64)")
          ->check(wholeNumber(1, 100'000))
          ->type_name("N");
  double deliveryTimeout = 0;
  auto* deliveryOpt =
      app.add_option("--delivery-timeout", deliveryTimeout,
                     "Hold messages to a host that refuses connections (not up yet) for up to "
                     "SECONDS, trying again (default: 0, they fail back at once)")
          ->check(seconds())
          ->type_name("SECONDS");
  unsigned maxReceivers = 0;
  auto* receiversOpt =
      app.add_option("--max-receivers", maxReceivers,
                     "Receivers one message from another host may name (default: 64)")
          ->check(wholeNumber(1, 100'000))
          ->type_name("N");
  app.add_flag("--no-transport", o.noTransport,
               "Take no messages from other hosts; messages to them fail back at once")
      ->excludes(listenOpt)
      ->excludes(publicOpt)
      ->excludes(allowOpt)
      ->excludes(perPeerOpt)
      ->excludes(deliveryOpt)
      ->excludes(receiversOpt);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "vemo: " << e.what() << "\nRun with --help for the options.\n";
    return e.get_exit_code() == 0 ? 2 : 2;
  }
  if (*nameOpt) o.platformName = platformName;
  if (*threadsOpt) o.threads = threads;
  if (*runForOpt) o.runForSeconds = runFor;
  if (*listenOpt) o.listen = listen;
  if (*publicOpt) o.publicUrl = publicUrl;
  if (*perPeerOpt) o.maxConnectionsPerPeer = perPeer;
  if (*deliveryOpt) o.deliveryTimeoutSeconds = deliveryTimeout;
  if (*receiversOpt) o.maxReceivers = maxReceivers;
  return o;
}

}  // namespace vemo::host
