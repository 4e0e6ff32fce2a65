// A property set built from "key=value" texts, as agents receive them at
// start-up. A later entry for a key replaces an earlier one.
//
// Typed reads fail loudly: a value that is present but malformed throws
// std::invalid_argument naming the key and the value, never falls back to
// the default. Thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo/export.h"

namespace vemo::util {

class VEMO_EXPORT BasicProperties {
 public:
  BasicProperties() = default;
  // Throws std::invalid_argument for an entry without '=' or with an empty key.
  explicit BasicProperties(const std::vector<std::string>& entries);

  // "true" or "false" in any case.
  bool getBooleanProperty(std::string_view key, bool defaultValue) const;
  // A signed 32-bit decimal integer.
  std::int32_t getIntProperty(std::string_view key, std::int32_t defaultValue) const;
  std::string getProperty(std::string_view key, std::string_view defaultValue = {}) const;
  // The value, or null when the key is absent.
  const std::string* find(std::string_view key) const noexcept;
  bool containsKey(std::string_view key) const noexcept { return find(key) != nullptr; }

  void setProperty(std::string key, std::string value);
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace vemo::util
