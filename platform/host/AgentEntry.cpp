#include "host/AgentEntry.h"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace vemo::host {
namespace {

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

std::string where(const toml::source_region& r, const std::string& file) {
  return fmt::format("{}:{}", file, r.begin.line);
}

std::any toArgument(const toml::node& n, const std::string& context) {
  if (auto s = n.value<std::string>(); s && n.is_string()) return *s;
  if (n.is_integer()) return n.value<std::int64_t>().value_or(0);
  if (n.is_floating_point()) return n.value<double>().value_or(0.0);
  if (n.is_boolean()) return n.value<bool>().value_or(false);
  throw UsageError(fmt::format("{}: an argument must be text, a number or a boolean", context));
}

std::vector<AgentEntry> agentGroup(const toml::table& t, const std::string& context) {
  const auto* name = t.get_as<std::string>("name");
  const auto* cls = t.get_as<std::string>("class");
  if (name == nullptr || name->get().empty())
    throw UsageError(fmt::format("{}: an agent needs a name", context));
  if (cls == nullptr || cls->get().empty())
    throw UsageError(fmt::format("{}: agent \"{}\" needs a class", context, name->get()));
  for (const auto& [key, value] : t) {
    if (key != "name" && key != "class" && key != "args" && key != "range") {
      throw UsageError(fmt::format("{}: unknown key \"{}\" in an agent entry", context, key.str()));
    }
  }
  auto args = std::make_shared<core::Arguments>();
  if (const auto* node = t.get("args")) {
    const auto* list = node->as_array();
    if (list == nullptr) throw UsageError(fmt::format("{}: args must be a list", context));
    for (const auto& a : *list) args->push_back(toArgument(a, context));
  }
  std::shared_ptr<const core::Arguments> shared = std::move(args);

  const std::string& pattern = name->get();
  const auto* range = t.get("range");
  if (range == nullptr) return {AgentEntry{pattern, cls->get(), shared}};

  const auto* bounds = range->as_array();
  if (bounds == nullptr || bounds->size() != 2 || !(*bounds)[0].is_integer() ||
      !(*bounds)[1].is_integer()) {
    throw UsageError(fmt::format("{}: range must be two integers, [first, last]", context));
  }
  const std::int64_t first = (*bounds)[0].value<std::int64_t>().value_or(0);
  const std::int64_t last = (*bounds)[1].value<std::int64_t>().value_or(0);
  if (first > last)
    throw UsageError(fmt::format("{}: range [{}, {}] is empty", context, first, last));
  if (last - first >= 100'000'000)
    throw UsageError(fmt::format("{}: range [{}, {}] is too large", context, first, last));
  const auto mark = pattern.find("{i}");
  if (mark == std::string::npos) {
    throw UsageError(
        fmt::format("{}: a name with a range must contain {{i}}, as in \"a{{i}}\"", context));
  }
  const std::string prefix = pattern.substr(0, mark);
  const std::string suffix = pattern.substr(mark + 3);
  std::vector<AgentEntry> entries;
  entries.reserve(static_cast<std::size_t>(last - first + 1));
  for (std::int64_t i = first; i <= last; ++i) {
    std::string agentName = prefix;
    agentName += std::to_string(i);
    agentName += suffix;
    entries.push_back(AgentEntry{std::move(agentName), cls->get(), shared});
  }
  return entries;
}

}  // namespace

AgentEntry parseAgentOption(std::string_view text) {
  std::vector<std::string> words = splitWords(text);
  if (words.size() < 2) {
    throw UsageError(fmt::format(
        "--agent \"{}\": give a name and a class, as in \"a1 Torvane.SampleAgent3 first=true\"",
        text));
  }
  auto args = std::make_shared<core::Arguments>();
  for (std::size_t i = 2; i < words.size(); ++i) args->emplace_back(std::move(words[i]));
  return AgentEntry{std::move(words[0]), std::move(words[1]), std::move(args)};
}

ConfigFile parseConfig(std::string_view text, const std::string& sourceName) {
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& e) {
    throw UsageError(fmt::format("{}: {}", where(e.source(), sourceName), e.description()));
  }
  ConfigFile config;
  for (const auto& [key, value] : root) {
    if (key != "platform" && key != "agents") {
      throw UsageError(
          fmt::format("{}: unknown section \"{}\"", where(value.source(), sourceName), key.str()));
    }
  }
  if (const auto* platform = root.get("platform")) {
    const auto* t = platform->as_table();
    if (t == nullptr) throw UsageError(fmt::format("{}: [platform] must be a table", sourceName));
    if (const auto* n = t->get("name")) {
      if (!n->is_string())
        throw UsageError(
            fmt::format("{}: platform name must be text", where(n->source(), sourceName)));
      config.platformName = n->value<std::string>();
    }
    if (const auto* n = t->get("threads")) {
      const auto v = n->value<std::int64_t>();
      if (!n->is_integer() || !v || *v < 1 || *v > 1024) {
        throw UsageError(fmt::format("{}: threads must be an integer from 1 to 1024",
                                     where(n->source(), sourceName)));
      }
      config.threads = static_cast<unsigned>(*v);
    }
    if (const auto* n = t->get("delivery-timeout")) {
      const auto v = n->value<double>();
      if (!(n->is_integer() || n->is_floating_point()) || !v || !(*v >= 0) || *v > 1e9) {
        throw UsageError(fmt::format("{}: delivery-timeout must be a number of seconds (0 or more)",
                                     where(n->source(), sourceName)));
      }
      config.deliveryTimeoutSeconds = *v;
    }
  }
  if (const auto* agents = root.get("agents")) {
    const auto* list = agents->as_array();
    if (list == nullptr)
      throw UsageError(fmt::format("{}: agents must be a list of tables, [[agents]]", sourceName));
    for (const auto& entry : *list) {
      const auto* t = entry.as_table();
      if (t == nullptr)
        throw UsageError(fmt::format("{}: each [[agents]] entry must be a table", sourceName));
      auto group = agentGroup(*t, where(entry.source(), sourceName));
      if (config.agents.empty()) {
        config.agents = std::move(group);
      } else {
        config.agents.reserve(config.agents.size() + group.size());
        for (auto& agent : group) config.agents.push_back(std::move(agent));
      }
    }
  }
  return config;
}

ConfigFile loadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError(fmt::format("cannot read config file {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return parseConfig(text.str(), path);
}

}  // namespace vemo::host
