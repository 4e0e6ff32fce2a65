/*
 * Keeps key=value settings in the order their keys were first set and reads them back as text,
 * booleans or 32-bit integers. Lookups go through find, a linear scan for the exact key. A getter
 * returns the caller's default only when the key is absent; a boolean or integer that is present
 * but unreadable throws std::invalid_argument.
 */
#include "vemo/util/BasicProperties.h"

#include <fmt/format.h>

#include <stdexcept>

#include "vemo/util/Integer.h"

namespace vemo::util {
namespace {

// Folds only the ASCII letters, so the result does not depend on the locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Splits at the first '=': "a=b=c" gives key "a" with value "b=c", and "a=" gives an empty value.
// When a key is repeated, the last value wins.
BasicProperties::BasicProperties(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      throw std::invalid_argument(
          fmt::format("argument \"{}\" is not of the form key=value", entry));
    }
    if (eq == 0) throw std::invalid_argument(fmt::format("argument \"{}\" has no key", entry));
    setProperty(entry.substr(0, eq), entry.substr(eq + 1));
  }
}

// The pointer leads into the stored entries, so a later setProperty may change the text or
// invalidate it.
const std::string* BasicProperties::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void BasicProperties::setProperty(std::string key, std::string value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

bool BasicProperties::getBooleanProperty(std::string_view key, bool defaultValue) const {
  const std::string* v = find(key);
  if (v == nullptr) return defaultValue;
  if (equalsIgnoreCase(*v, "true")) return true;
  if (equalsIgnoreCase(*v, "false")) return false;
  throw std::invalid_argument(
      fmt::format("property \"{}\" has the value \"{}\", which is neither true nor false", key, *v));
}

std::int32_t BasicProperties::getIntProperty(std::string_view key, std::int32_t defaultValue) const {
  const std::string* v = find(key);
  if (v == nullptr) return defaultValue;
  // Rethrown because the parser does not know the key, which the message has to name.
  try {
    return parseInt32(*v);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(fmt::format(
        "property \"{}\" has the value \"{}\", which is not a 32-bit decimal integer", key, *v));
  }
}

std::string BasicProperties::getProperty(std::string_view key, std::string_view defaultValue) const {
  const std::string* v = find(key);
  return v != nullptr ? *v : std::string(defaultValue);
}

}  // namespace vemo::util
