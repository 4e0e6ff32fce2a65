// A property set built from "key=value" texts, as agents receive them at
// start-up. A later entry for a key replaces an earlier one.
//
// Typed reads fail loudly: a value that is present but malformed throws
// std::invalid_argument naming the key and the value, never falls back to
// the default. Thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  // The value, or nothing when the key is absent. The view is valid until
  // the set is next changed.
  std::optional<std::string_view> find(std::string_view key) const noexcept;
  bool containsKey(std::string_view key) const noexcept { return find(key).has_value(); }

  void setProperty(std::string_view key, std::string_view value);
  std::size_t size() const noexcept { return count_; }

 private:
  // Every agent keeps its set for life, so the entries share one buffer:
  // for each, the key's length, the key, the value's length, the value
  // (lengths as 4 bytes).
  std::string data_;
  std::size_t count_ = 0;
};

}  // namespace vemo::util
