// Reading a host config file: the text is read by the fast reader of plain
// files or, when it leaves the plain part of TOML, by toml++; either hands
// over tables, which become settings and agent entries here.
#include "host/ConfigFile.h"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cstdint>
#include <fstream>

#include "host/ConfigTable.h"
#include "host/PlainToml.h"
#include "host/Suggest.h"
#include "host/UsageError.h"

namespace vemo::host {
namespace {

using Kind = ConfigValue::Kind;

// Serves both the check for unknown keys and the candidates for the "did you mean" hint, so a key
// added here is accepted at once; agentGroup must then also read it.
const std::vector<std::string>& agentKeys() {
  static const std::vector<std::string> keys = {"name", "class", "args", "range"};
  return keys;
}

// Turns tables into a ConfigFile. Messages start "file:line: ".
class Builder {
 public:
  explicit Builder(const std::string& file) : file_(file) {}

  // Callers rely on this not returning: they dereference pointers right after a failed check would
  // have ended here, and argument() has no return after its switch.
  [[noreturn]] void fail(unsigned line, std::string_view what) const {
    throw UsageError(fmt::format("{}:{}: {}", file_, line, what));
  }

  // Call it once per table, in the order the agents should have, since each agent table appends to
  // the same list.
  void table(const ConfigTable& t) {
    if (t.section == ConfigTable::Section::Platform) {
      platform(t);
    } else {
      agentGroup(t);
    }
  }

  // Empties the builder, so it must be the last call on it.
  ConfigFile take() { return std::move(config_); }

 private:
  void platform(const ConfigTable& t) {
    for (const auto& e : t.entries) {
      const SettingSpec* spec = findSettingKey(e.key);
      if (spec == nullptr) {
        fail(e.line, fmt::format("unknown key \"{}\" in [platform]{}", e.key,
                                 didYouMean(e.key, settingKeys())));
      }
      setting(*spec, e.value);
    }
    // Runs after the loop because a conflict is between settings, whichever comes first in the
    // table; the message therefore points at the header and not at one key.
    if (auto conflict = conflictIn(config_.settings, true))
      fail(t.line, "[platform]: " + *conflict);
  }

  // One setting, checked as its kind asks.
  void setting(const SettingSpec& spec, const ConfigValue& v) {
    const std::string key(spec.key);
    HostSettings& into = config_.settings;
    // The alternative held in spec.field picks the check, and its f.field is the pointer to the
    // member of HostSettings that receives the value.
    std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, setting::Text>) {
            if (v.kind != Kind::Text) fail(v.line, key + " must be text");
            into.*f.field = v.text;
          } else if constexpr (std::is_same_v<F, setting::Count>) {
            if (v.kind != Kind::Integer) {
              fail(v.line,
                   fmt::format("{} must be a whole number from {} to {}", key, f.low, f.high));
            }
            // The range is checked on the 64-bit value, before the cast below could cut a large
            // number down to one that looks valid.
            if (auto wrong = checkCount(v.integer, f)) fail(v.line, key + " " + *wrong);
            into.*f.field = static_cast<std::uint32_t>(v.integer);
          } else if constexpr (std::is_same_v<F, setting::Seconds>) {
            // Whole numbers pass too, so 5 and 5.0 mean the same; v.number is filled for both
            // kinds.
            if (v.kind != Kind::Integer && v.kind != Kind::Float) {
              fail(v.line, key + " must be a number of seconds");
            }
            if (auto wrong = checkSeconds(v.number)) fail(v.line, key + " " + *wrong);
            into.*f.field = v.number;
          } else if constexpr (std::is_same_v<F, setting::TextList>) {
            std::vector<std::string> list;
            // A lone text counts as a list of one. An empty array is stored as an empty list, not
            // treated as a setting left out.
            if (v.kind == Kind::Text) {
              list.push_back(v.text);
            } else if (v.kind == Kind::Array) {
              for (const auto& item : v.items) {
                if (item.kind != Kind::Text) fail(item.line, key + " must be a list of texts");
                list.push_back(item.text);
              }
            } else {
              fail(v.line, key + " must be a list of texts");
            }
            into.*f.field = std::move(list);
          } else {
            // Every remaining alternative is taken as a boolean, so a new kind of setting needs
            // its own branch above.
            if (v.kind != Kind::Boolean) fail(v.line, key + " must be true or false");
            into.*f.field = v.boolean;
          }
        },
        spec.field);
  }

  // The std::any holds exactly std::string, std::int64_t, double or bool, and an any_cast must
  // name that very type: 3 arrives as an integer, 3.0 as a double. Nested arrays and values of
  // kind Other are refused.
  std::any argument(const ConfigValue& v) const {
    switch (v.kind) {
      case Kind::Text:
        return v.text;
      case Kind::Integer:
        return v.integer;
      case Kind::Float:
        return v.number;
      case Kind::Boolean:
        return v.boolean;
      default:
        fail(v.line, "an argument must be text, a number or a boolean");
    }
  }

  // One [[agents]] entry: one agent, or one per number of its range, sharing
  // one argument list.
  void agentGroup(const ConfigTable& t) {
    // Unknown keys are looked for first, so that a misspelt "nmae" is reported as such, with a
    // hint, and not as a missing name.
    const auto& known = agentKeys();
    for (const auto& e : t.entries) {
      if (std::find(known.begin(), known.end(), e.key) == known.end()) {
        fail(e.line, fmt::format("unknown key \"{}\" in an agent entry{}", e.key,
                                 didYouMean(e.key, known)));
      }
    }
    const ConfigEntry* name = t.find("name");
    const ConfigEntry* cls = t.find("class");
    // The name is checked before the class because the message about the class quotes it.
    if (name == nullptr || name->value.kind != Kind::Text || name->value.text.empty()) {
      fail(t.line, "an agent needs a name");
    }
    if (cls == nullptr || cls->value.kind != Kind::Text || cls->value.text.empty()) {
      fail(t.line, fmt::format("agent \"{}\" needs a class", name->value.text));
    }
    auto args = std::make_shared<core::Arguments>();
    if (const ConfigEntry* list = t.find("args")) {
      if (list->value.kind != Kind::Array) fail(t.line, "args must be a list");
      args->reserve(list->value.items.size());
      for (const auto& a : list->value.items) args->push_back(argument(a));
    }
    // Const from here on, since all agents of a range point to this one list and a change for one
    // would reach the others.
    std::shared_ptr<const core::Arguments> shared = std::move(args);
    // AgentEntry keeps only a view of the class name, and the table's own text is gone after
    // reading, so the view must not be taken from cls->value.text.
    const std::string_view className = internClassName(cls->value.text);
    std::vector<AgentEntry>& out = config_.agents;

    const std::string& pattern = name->value.text;
    const ConfigEntry* range = t.find("range");
    if (range == nullptr) {
      // Without a range the name is used as written, even if it contains {i}.
      out.push_back(AgentEntry{pattern, className, std::move(shared)});
      return;
    }
    const auto& bounds = range->value.items;
    if (range->value.kind != Kind::Array || bounds.size() != 2 || bounds[0].kind != Kind::Integer ||
        bounds[1].kind != Kind::Integer) {
      fail(t.line, "range must be two integers, [first, last]");
    }
    const std::int64_t first = bounds[0].integer;
    const std::int64_t last = bounds[1].integer;
    // Both ends belong to the range: [5, 5] gives one agent, [5, 4] is refused.
    if (first > last) fail(t.line, fmt::format("range [{}, {}] is empty", first, last));
    // The difference is one less than the number of agents, so [1, 100000000] still passes and [0,
    // 100000000] does not.
    if (last - first >= 100'000'000) {
      fail(t.line, fmt::format("range [{}, {}] is too large", first, last));
    }
    // Only the first {i} is replaced: "a{i}-{i}" gives "a7-{i}" for 7.
    const auto mark = pattern.find("{i}");
    if (mark == std::string::npos) {
      fail(t.line, "a name with a range must contain {i}, as in \"a{i}\"");
    }
    const std::string prefix = pattern.substr(0, mark);
    const std::string suffix = pattern.substr(mark + 3);
    // Room for the whole range at once, and at least doubled, so that many
    // groups in one file still copy the list only a few times.
    const auto count = static_cast<std::size_t>(last - first) + 1;
    // With 10 entries in a capacity of 16, a group of 5 fits as it is; a group of 20 reserves
    // max(30, 32) = 32.
    if (out.capacity() - out.size() < count) {
      out.reserve(std::max(out.size() + count, 2 * out.capacity()));
    }
    for (std::int64_t i = first; i <= last; ++i) {
      std::string agentName = prefix;
      agentName += std::to_string(i);
      agentName += suffix;
      // Copies the pointer to the arguments, not the list.
      out.push_back(AgentEntry{std::move(agentName), className, shared});
    }
  }

  // A reference, so the string given to the constructor must outlive the builder.
  const std::string& file_;
  ConfigFile config_;
};

unsigned lineOf(const toml::node& n) { return n.source().begin.line; }

// Recurses into arrays. A node of another type, such as a date or a table, keeps Kind::Other,
// which the builder refuses wherever it expects a value.
ConfigValue fromToml(const toml::node& n) {
  ConfigValue v;
  v.line = lineOf(n);
  if (n.is_string()) {
    v.kind = Kind::Text;
    v.text = *n.value<std::string>();
  } else if (n.is_integer()) {
    v.kind = Kind::Integer;
    v.integer = *n.value<std::int64_t>();
    v.number = static_cast<double>(v.integer);
  } else if (n.is_floating_point()) {
    v.kind = Kind::Float;
    v.number = *n.value<double>();
  } else if (n.is_boolean()) {
    v.kind = Kind::Boolean;
    v.boolean = *n.value<bool>();
  } else if (const auto* array = n.as_array()) {
    v.kind = Kind::Array;
    for (const auto& item : *array) v.items.push_back(fromToml(item));
  }
  return v;
}

// toml::table iterates in sorted key order, so of two unknown keys the alphabetically first is
// reported.
ConfigTable tableFromToml(const toml::table& t, ConfigTable::Section section) {
  ConfigTable out;
  out.section = section;
  out.line = lineOf(t);
  for (const auto& [key, value] : t) {
    out.entries.push_back(
        ConfigEntry{std::string(key.str()), key.source().begin.line, fromToml(value)});
  }
  return out;
}

ConfigFile parseWithToml(std::string_view text, const std::string& sourceName) {
  Builder builder(sourceName);
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& e) {
    // Turns the library's syntax error into a UsageError with the same "file:line: " start as the
    // other mistakes.
    builder.fail(e.source().begin.line, e.description());
  }
  // Keys written before any header are top-level as well: a bare "threads = 2" there is refused as
  // an unknown section.
  for (const auto& [key, value] : root) {
    if (key != "platform" && key != "agents") {
      builder.fail(lineOf(value), fmt::format("unknown section \"{}\"{}", key.str(),
                                              didYouMean(key.str(), {"platform", "agents"})));
    }
  }
  // Handled before the agents wherever it stands in the file, so its mistakes are reported first;
  // parsePlain keeps to the same order.
  if (const auto* platform = root.get("platform")) {
    const auto* t = platform->as_table();
    if (t == nullptr) builder.fail(lineOf(*platform), "[platform] must be a table");
    builder.table(tableFromToml(*t, ConfigTable::Section::Platform));
  }
  if (const auto* agents = root.get("agents")) {
    // A header [agents] with single brackets makes a table and fails here; "agents = []" is an
    // empty list and adds no agents.
    const auto* list = agents->as_array();
    if (list == nullptr)
      builder.fail(lineOf(*agents), "agents must be a list of tables, [[agents]]");
    for (const auto& entry : *list) {
      const auto* t = entry.as_table();
      if (t == nullptr) builder.fail(lineOf(entry), "each [[agents]] entry must be a table");
      builder.table(tableFromToml(*t, ConfigTable::Section::Agent));
    }
  }
  return builder.take();
}

// The fast reader hands tables over while it reads, before it knows that
// the whole text is valid: a mistake in a table is kept until the end (and
// then reported as the full reader would: one in [platform] first).
std::optional<ConfigFile> parsePlain(std::string_view text, const std::string& sourceName) {
  Builder builder(sourceName);
  std::optional<UsageError> platformError;
  std::optional<UsageError> agentError;
  const bool plain = readPlainToml(text, [&](const ConfigTable& t) {
    const bool isPlatform = t.section == ConfigTable::Section::Platform;
    // Only the first agent mistake is reported, so later agent tables are skipped. A [platform]
    // table is still read, because a mistake there takes precedence.
    if (agentError && !isPlatform) return;
    try {
      builder.table(t);
    } catch (const UsageError& e) {
      (isPlatform ? platformError : agentError) = e;
    }
  });
  // Must come before the throws: when the text is not plain, the kept mistakes and the half-filled
  // builder are dropped and toml++ judges the whole text afresh.
  if (!plain) return std::nullopt;
  if (platformError) throw *platformError;
  if (agentError) throw *agentError;
  return builder.take();
}

}  // namespace

ConfigFile parseConfig(std::string_view text, const std::string& sourceName, ConfigReader reader) {
  if (reader == ConfigReader::Any) {
    // Only an empty result leads on to toml++; a UsageError from parsePlain passes straight to the
    // caller.
    if (auto config = parsePlain(text, sourceName)) return std::move(*config);
  }
  return parseWithToml(text, sourceName);
}

ConfigFile loadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw UsageError(fmt::format("cannot read config file {}", path));
  // Read in one piece: a file of a million entries is some 100 MB.
  std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  // The file was opened at its end so that tellg() gave the size; reading has to go back to the
  // start.
  in.seekg(0);
  // A read that comes up short fails, so a partial text is never parsed. An empty file reads zero
  // bytes successfully and goes on as empty text.
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    throw UsageError(fmt::format("cannot read config file {}", path));
  }
  return parseConfig(text, path);
}

}  // namespace vemo::host
