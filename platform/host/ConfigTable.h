// A config file's tables as the host reads them, whichever reader read the
// text: the section ([platform] or one [[agents]] entry), its keys in file
// order, and the line of everything, for messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vemo::host {

struct ConfigValue {
  enum class Kind : std::uint8_t { Text, Integer, Float, Boolean, Array, Other };
  Kind kind = Kind::Other;
  unsigned line = 0;
  std::string text;
  std::int64_t integer = 0;
  double number = 0;  // of Float; of Integer too, as a double
  bool boolean = false;
  std::vector<ConfigValue> items;  // of Array
};

struct ConfigEntry {
  std::string key;
  unsigned line = 0;  // of the key
  ConfigValue value;
};

struct ConfigTable {
  enum class Section : std::uint8_t { Platform, Agent };
  Section section = Section::Agent;
  unsigned line = 0;  // of its header
  std::vector<ConfigEntry> entries;
  // The entry of `key`, or null.
  const ConfigEntry* find(const std::string& key) const {
    for (const auto& e : entries) {
      if (e.key == key) return &e;
    }
    return nullptr;
  }
};

}  // namespace vemo::host
