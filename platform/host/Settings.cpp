// The table of the host's settings and the checks of their values.
#include "host/Settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <type_traits>

namespace vemo::host {
namespace {

// Joins several lambdas into one visitor by inheriting their call operators. With one lambda for
// each alternative, std::visit picks by type, and an alternative without a lambda does not
// compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Whether the setting is given (a flag: given as true).
bool isGiven(const SettingSpec& spec, const HostSettings& s) {
  // A flag set to false counts as not given, so "no-admin = false" beside "admin" is no conflict.
  // For the other kinds, being set is enough, whatever the value.
  return std::visit(
      [&s](const auto& f) -> bool {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, setting::Flag>) {
          return (s.*f.field).value_or(false);
        } else {
          return (s.*f.field).has_value();
        }
      },
      spec.field);
}

// Looks up the names in SettingSpec::excludes, which are options. The pointer leads into the
// static table and stays valid while the program runs.
const SettingSpec* findOption(std::string_view option) {
  for (const auto& spec : hostSettings()) {
    if (spec.option == option) return &spec;
  }
  return nullptr;
}

}  // namespace

// Call it on the source of highest precedence and pass the lower one. A false flag that is set
// here counts as set and keeps a true in lower out. Lists are not joined: a list given here
// replaces the lower one whole.
void HostSettings::fillFrom(const HostSettings& lower) {
  for (const auto& spec : hostSettings()) {
    std::visit(
        [this, &lower](const auto& f) {
          if (!(this->*f.field)) this->*f.field = lower.*f.field;
        },
        spec.field);
  }
}

// Built on the first call and constant afterwards, so references and pointers into it may be kept.
// A new member of HostSettings needs a row here: fillFrom(), the key and option lookups and
// conflictIn() see only what the table lists.
const std::vector<SettingSpec>& hostSettings() {
  using namespace setting;
  // Each row points at its member of HostSettings, and the type of that pointer's wrapper decides
  // how the text is parsed and checked. A Count also carries its inclusive bounds. An exclusion is
  // listed on one side of the pair only, since conflictIn() goes through all rows.
  static const std::vector<SettingSpec> specs = {
      {"name", "--platform-name", "NAME",
       "Name of this platform (default: HOST:PORT/VEMO of the listener, so unique per running "
       "host)",
       Text{&HostSettings::platformName}},
      {"threads", "--threads", "N", "Worker threads (default: one per CPU this process may use)",
       Count{&HostSettings::threads, 1, 1024}},
      {"run-for", "--run-for", "SECONDS",
       "Stop cleanly after SECONDS (default: run until SIGINT or SIGTERM)",
       Seconds{&HostSettings::runForSeconds}},
      {"mailbox-limit", "--mailbox-limit", "N",
       "Messages that may wait for one agent; past it senders get a failure (default: 100000)",
       Count{&HostSettings::mailboxLimit, 1, 100'000'000}},
      {"listen", "--listen", "HOST:PORT",
       "Address to take messages from other hosts on (default: 127.0.0.1 at a free port)",
       Text{&HostSettings::listen}},
      {"public-url", "--public-url", "URL",
       "Address other hosts should use, e.g. http://host:7788/acc (default: that of the "
       "listener)",
       Text{&HostSettings::publicUrl}},
      {"allow", "--allow", "CIDR",
       "Peer network that may connect, e.g. 10.0.0.0/8 (repeatable; default: loopback only)",
       TextList{&HostSettings::allow}},
      {"max-connections-per-peer", "--max-connections-per-peer", "N",
       "Incoming connections one peer address may hold open (default: 64)",
       Count{&HostSettings::maxConnectionsPerPeer, 1, 100'000}},
      {"delivery-timeout", "--delivery-timeout", "SECONDS",
       "Hold messages to a host that refuses connections (not up yet) for up to SECONDS, trying "
       "again (default: 0, they fail back at once)",
       Seconds{&HostSettings::deliveryTimeoutSeconds}},
      {"max-receivers", "--max-receivers", "N",
       "Receivers one message from another host may name (default: 64)",
       Count{&HostSettings::maxReceivers, 1, 100'000}},
      {"no-transport",
       "--no-transport",
       "",
       "Take no messages from other hosts; messages to them fail back at once",
       Flag{&HostSettings::noTransport},
       {"--listen", "--public-url", "--allow", "--max-connections-per-peer", "--delivery-timeout",
        "--max-receivers"}},
      {"admin", "--admin", "HOST:PORT",
       "Address of the console, API, /metrics and /health (default: 127.0.0.1 at a free port)",
       Text{&HostSettings::admin}},
      {"admin-token-file", "--admin-token-file", "FILE",
       "A bearer token every console request must carry (needed off loopback)",
       Text{&HostSettings::adminTokenFile}},
      {"no-admin",
       "--no-admin",
       "",
       "No console, API, /metrics or /health",
       Flag{&HostSettings::noAdmin},
       {"--admin", "--admin-token-file"}},
  };
  return specs;
}

const SettingSpec* findSettingKey(std::string_view key) {
  for (const auto& spec : hostSettings()) {
    if (spec.key == key) return &spec;
  }
  return nullptr;
}

std::vector<std::string> settingKeys() {
  std::vector<std::string> keys;
  for (const auto& spec : hostSettings()) keys.emplace_back(spec.key);
  return keys;
}

// Takes 64 bits so that negative numbers and those too large for the 32-bit field are compared as
// they were written, before any narrowing. For threads, 0 and 1025 are refused, 1 and 1024
// accepted.
std::optional<std::string> checkCount(std::int64_t value, const setting::Count& spec) {
  if (value < spec.low || value > spec.high) {
    return fmt::format("must be a whole number from {} to {}, not {}", spec.low, spec.high, value);
  }
  return std::nullopt;
}

std::optional<std::string> checkSeconds(double value) {
  // Written as a negated comparison because NaN compares false with everything: "value < 0" would
  // let it through.
  if (!(value >= 0) || value > 1e9) {
    return fmt::format("must be a number of seconds from 0 to 1e9, not {}", value);
  }
  return std::nullopt;
}

// The field's kind selects the parser. A value that is refused leaves `into` untouched. Giving a
// setting again overwrites the earlier value, except for a list, which grows.
std::optional<std::string> setFromText(const SettingSpec& spec, const std::string& text,
                                       HostSettings& into) {
  return std::visit(
      Overload{
          [&](const setting::Text& f) -> std::optional<std::string> {
            into.*f.field = text;
            return std::nullopt;
          },
          [&](const setting::Count& f) -> std::optional<std::string> {
            std::int64_t value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, ec] = std::from_chars(text.data(), end, value);
            // The stop position tells "12x" (stops at the x, not a number) from
            // "99999999999999999999", where from_chars takes all the digits and reports out of
            // range. The latter passes this test and gets the range message below.
            if (text.empty() || text[0] == '+' || ec == std::errc::invalid_argument ||
                stop != end) {
              return fmt::format("\"{}\" is not a whole number", text);
            }
            if (ec == std::errc::result_out_of_range) {
              return fmt::format("must be a whole number from {} to {}, not {}", f.low, f.high,
                                 text);
            }
            if (auto wrong = checkCount(value, f)) return wrong;
            // The cast loses nothing: checkCount() has just held the value between two 32-bit
            // bounds.
            into.*f.field = static_cast<std::uint32_t>(value);
            return std::nullopt;
          },
          [&](const setting::Seconds& f) -> std::optional<std::string> {
            double value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, ec] = std::from_chars(text.data(), end, value);
            // from_chars also reads "inf" and "nan", hence the finite test. It skips no leading
            // spaces, so " 5" is refused. "-1" is a number and is turned down by checkSeconds()
            // instead, with the message about the range.
            if (text.empty() || ec != std::errc{} || stop != end || !std::isfinite(value)) {
              return fmt::format("\"{}\" is not a number of seconds (0 or more)", text);
            }
            if (auto wrong = checkSeconds(value)) return wrong;
            into.*f.field = value;
            return std::nullopt;
          },
          [&](const setting::TextList& f) -> std::optional<std::string> {
            // The first use creates the list and later ones append: "--allow A --allow B" yields
            // A, B in that order.
            if (!(into.*f.field)) (into.*f.field).emplace();
            (into.*f.field)->push_back(text);
            return std::nullopt;
          },
          [&](const setting::Flag& f) -> std::optional<std::string> {
            // The text is ignored, as the option takes no value; giving it can only switch the
            // flag on.
            into.*f.field = true;
            return std::nullopt;
          },
      },
      spec.field);
}

// Rows are tried in table order, then their exclusions in the order listed, so the same settings
// give the same message. With listen and noTransport both set, the listen row excludes nothing and
// the no-transport row reports "--no-transport cannot be given with --listen". With asKeys the
// names are those of the config file, without the dashes.
std::optional<std::string> conflictIn(const HostSettings& s, bool asKeys) {
  for (const auto& spec : hostSettings()) {
    if (!isGiven(spec, s)) continue;
    for (const auto option : spec.excludes) {
      const SettingSpec* other = findOption(option);
      if (other != nullptr && isGiven(*other, s)) {
        return asKeys ? fmt::format("{} cannot be given with {}", spec.key, other->key)
                      : fmt::format("{} cannot be given with {}", spec.option, other->option);
      }
    }
  }
  return std::nullopt;
}

}  // namespace vemo::host
