// The host's settings. Each has an option on the command line (--listen) and
// a key in a config file's [platform] table (listen = ...); the command line
// overrides the file. One table below describes them all, so that both
// readers, the help text and the merge share it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vemo::host {

// Unset means "not given here": a lower source or the default applies.
struct HostSettings {
  std::optional<std::string> platformName;
  std::optional<std::uint32_t> threads;
  std::optional<double> runForSeconds;
  std::optional<std::uint32_t> mailboxLimit;
  // Transport between hosts.
  std::optional<std::string> listen;                   // HOST:PORT
  std::optional<std::string> publicUrl;                // URL other hosts use
  std::optional<std::vector<std::string>> allow;       // networks that may connect
  std::optional<std::uint32_t> maxConnectionsPerPeer;  // incoming, from one address
  std::optional<double> deliveryTimeoutSeconds;        // hold messages to hosts not up yet
  std::optional<std::uint32_t> maxReceivers;           // of one incoming message
  std::optional<bool> noTransport;
  // The operations console.
  std::optional<std::string> admin;           // HOST:PORT
  std::optional<std::string> adminTokenFile;  // FILE
  std::optional<bool> noAdmin;

  // Takes each setting that is unset here from `lower`.
  void fillFrom(const HostSettings& lower);
};

// How a setting's value is written and where it is kept.
namespace setting {
struct Text {
  std::optional<std::string> HostSettings::*field;
};
struct Count {  // a whole number from low to high
  std::optional<std::uint32_t> HostSettings::*field;
  std::uint32_t low;
  std::uint32_t high;
};
struct Seconds {  // 0 or more, fractions allowed
  std::optional<double> HostSettings::*field;
};
struct TextList {  // repeatable on the command line, a list in the file
  std::optional<std::vector<std::string>> HostSettings::*field;
};
struct Flag {  // an option without value; true or false in the file
  std::optional<bool> HostSettings::*field;
};
using Field = std::variant<Text, Count, Seconds, TextList, Flag>;
}  // namespace setting

struct SettingSpec {
  std::string_view key;       // in [platform]
  std::string_view option;    // on the command line
  std::string_view typeName;  // the value in the help, e.g. "N"
  std::string_view help;
  setting::Field field;
  // Settings that cannot be given beside this one (options, not keys).
  std::vector<std::string_view> excludes = {};
};

// Every setting, in the order of the help.
const std::vector<SettingSpec>& hostSettings();

// The setting of a [platform] key, or null.
const SettingSpec* findSettingKey(std::string_view key);
// Every [platform] key, for hints on a misspelt one.
std::vector<std::string> settingKeys();

// Checks a value; each returns what is wrong, or nothing.
std::optional<std::string> checkCount(std::int64_t value, const setting::Count& spec);
std::optional<std::string> checkSeconds(double value);

// Reads the command-line text of a setting's value into `into`. Returns
// what is wrong with it, or nothing.
std::optional<std::string> setFromText(const SettingSpec& spec, const std::string& text,
                                       HostSettings& into);

// The first pair of settings in `s` that exclude each other, as a message.
std::optional<std::string> conflictIn(const HostSettings& s, bool asKeys);

}  // namespace vemo::host
