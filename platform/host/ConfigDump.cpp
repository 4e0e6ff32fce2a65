// Writing the effective settings and agents as a TOML config file.
#include "host/ConfigDump.h"

#include <fmt/format.h>

#include <any>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace vemo::host {
namespace {

// A TOML basic string.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// A TOML float: the shortest text that reads back as the same double, with
// a fraction or exponent so that it is not taken for an integer.
std::string floating(double v) {
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

std::string textList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted(items[i]);
  }
  return out + "]";
}

// The value of one setting, or nothing when it is not set.
std::optional<std::string> settingValue(const SettingSpec& spec, const HostSettings& s) {
  return std::visit(
      [&s](const auto& f) -> std::optional<std::string> {
        using F = std::decay_t<decltype(f)>;
        const auto& value = s.*f.field;
        if (!value) return std::nullopt;
        if constexpr (std::is_same_v<F, setting::Text>) {
          return quoted(*value);
        } else if constexpr (std::is_same_v<F, setting::Count>) {
          return fmt::format("{}", *value);
        } else if constexpr (std::is_same_v<F, setting::Seconds>) {
          return floating(*value);
        } else if constexpr (std::is_same_v<F, setting::TextList>) {
          return textList(*value);
        } else {
          return std::string(*value ? "true" : "false");
        }
      },
      spec.field);
}

std::string argument(const std::any& a, const std::string& agent) {
  if (const auto* s = std::any_cast<std::string>(&a)) return quoted(*s);
  if (const auto* i = std::any_cast<std::int64_t>(&a)) return fmt::format("{}", *i);
  if (const auto* d = std::any_cast<double>(&a)) return floating(*d);
  if (const auto* b = std::any_cast<bool>(&a)) return *b ? "true" : "false";
  throw std::invalid_argument(
      fmt::format("agent {}: an argument of a type a config file cannot hold", agent));
}

// A name split at its last run of digits, when that run is a number as a
// range writes it (no leading zero, no more digits than fit).
struct Numbered {
  std::string_view prefix;
  std::uint64_t number = 0;
  std::string_view suffix;
};
std::optional<Numbered> numbered(std::string_view name) {
  const auto last = name.find_last_of("0123456789");
  if (last == std::string_view::npos) return std::nullopt;
  auto first = last;
  while (first > 0 && name[first - 1] >= '0' && name[first - 1] <= '9') --first;
  const std::string_view digits = name.substr(first, last - first + 1);
  if (digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  Numbered n{name.substr(0, first), 0, name.substr(last + 1)};
  // The range's reader puts the number at the first "{i}" of the pattern.
  if (n.prefix.find("{i}") != std::string_view::npos) return std::nullopt;
  for (const char c : digits) n.number = n.number * 10 + static_cast<unsigned>(c - '0');
  return n;
}

// Whether `name` is `group`'s stem with the number `number`.
bool follows(std::string_view name, const Numbered& group, std::uint64_t number) {
  const auto n = numbered(name);
  return n && n->number == number && n->prefix == group.prefix && n->suffix == group.suffix;
}

// The arguments as a TOML array; agents of one config group share them,
// so the last list written is kept for the next agent.
class ArgumentTexts {
 public:
  const std::string& of(const AgentEntry& e) {
    if (e.arguments != last_ || text_.empty()) {
      last_ = e.arguments;
      text_.clear();
      text_ += '[';
      if (e.arguments) {
        for (std::size_t i = 0; i < e.arguments->size(); ++i) {
          if (i != 0) text_ += ", ";
          text_ += argument((*e.arguments)[i], e.name);
        }
      }
      text_ += "]";
    }
    return text_;
  }

 private:
  std::shared_ptr<const core::Arguments> last_;
  std::string text_;
};

}  // namespace

std::string dumpConfig(const HostSettings& settings, const std::vector<AgentEntry>& agents,
                       const std::vector<std::string>& libraries) {
  std::string out =
      "# The settings and agents this host would run with (the command line and its config\n"
      "# files merged), as a config file: vemo --config FILE reads it back.\n";
  for (const auto& lib : libraries) out += fmt::format("# Also loads --load {}\n", lib);
  out += "\n[platform]\n";
  for (const auto& spec : hostSettings()) {
    if (auto value = settingValue(spec, settings)) {
      out += fmt::format("{} = {}\n", spec.key, *value);
    } else {
      out += fmt::format("# {} is not set: {}\n", spec.key, spec.help);
    }
  }

  ArgumentTexts args;
  for (std::size_t i = 0; i < agents.size();) {
    const AgentEntry& first = agents[i];
    const std::string firstArgs = args.of(first);
    // The agents after `first` that continue its numbering, with its class
    // and arguments, join it in one entry with a range.
    std::size_t end = i + 1;
    const auto stem = numbered(first.name);
    if (stem) {
      // A config file's range holds fewer than 10^8 agents.
      while (end < agents.size() && end - i < 100'000'000 &&
             agents[end].className == first.className &&
             follows(agents[end].name, *stem, stem->number + (end - i)) &&
             args.of(agents[end]) == firstArgs) {
        ++end;
      }
    }
    out += "\n[[agents]]\n";
    if (end - i > 1) {
      out += fmt::format("name = {}\nrange = [{}, {}]\n",
                         quoted(fmt::format("{}{{i}}{}", stem->prefix, stem->suffix)), stem->number,
                         stem->number + (end - i - 1));
    } else {
      out += fmt::format("name = {}\n", quoted(first.name));
    }
    out += fmt::format("class = {}\nargs = {}\n", quoted(first.className), firstArgs);
    i = end;
  }
  return out;
}

}  // namespace vemo::host
