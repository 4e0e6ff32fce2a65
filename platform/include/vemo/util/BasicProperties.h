// A property set built from "key=value" texts, as agents receive them at
// start-up. A later entry for a key replaces an earlier one.
//
// Typed reads fail loudly: a value that is present but malformed throws
// std::invalid_argument naming the key and the value, never falls back to
// the default.
//
// Memory: many agents are started with the same arguments, so sets built
// from the same texts on one thread share one immutable block of entries;
// what `setProperty` adds or changes goes into a small block of the set's
// own, whose entries hide the shared ones of the same key. A copy shares
// both blocks until either set is changed.
//
// Thread-compatible: different sets may be used on different threads at
// once, even when they share a block (its count of users is atomic).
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
  BasicProperties() noexcept = default;
  // Throws std::invalid_argument for an entry without '=' or with an empty key.
  explicit BasicProperties(const std::vector<std::string>& entries);
  BasicProperties(const BasicProperties& other) noexcept;
  BasicProperties(BasicProperties&& other) noexcept;
  BasicProperties& operator=(const BasicProperties& other) noexcept;
  BasicProperties& operator=(BasicProperties&& other) noexcept;
  ~BasicProperties();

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
  // The number of distinct keys.
  std::size_t size() const noexcept;

  // Whether this set reads its constructor's entries from the same block
  // as `other` (for tests of the sharing).
  bool sharesEntriesWith(const BasicProperties& other) const noexcept {
    return shared_ != nullptr && shared_ == other.shared_;
  }

  // A reference-counted run of entries: for each, the key's length, the
  // key, the value's length, the value (lengths in one byte below 128).
  // Defined in the source; of no use outside it.
  struct Block;

 private:
  const Block* shared_ = nullptr;  // the constructor's entries; never changed
  const Block* own_ = nullptr;     // set later; searched first
};

}  // namespace vemo::util
