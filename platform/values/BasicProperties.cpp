// BasicProperties: entries in one buffer, and the typed reads.
#include "vemo/util/BasicProperties.h"

#include <fmt/format.h>

#include <stdexcept>

#include "values/Ascii.h"
#include "vemo/util/Integer.h"

namespace vemo::util {
namespace {

void appendLength(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

std::size_t readLength(std::string_view data, std::size_t at) noexcept {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(
             static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]))
         << (8 * i);
  }
  return v;
}

// Calls f(key, value, start, end) for each entry until f returns true.
template <class F>
void forEach(std::string_view data, F&& f) {
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t start = at;
    const std::size_t keyLength = readLength(data, at);
    const std::string_view key = data.substr(at + 4, keyLength);
    at += 4 + keyLength;
    const std::size_t valueLength = readLength(data, at);
    const std::string_view value = data.substr(at + 4, valueLength);
    at += 4 + valueLength;
    if (f(key, value, start, at)) return;
  }
}

}  // namespace

BasicProperties::BasicProperties(const std::vector<std::string>& entries) {
  // One allocation, with room for a few entries added later (a successor).
  std::size_t bytes = 64;
  for (const std::string& entry : entries) bytes += entry.size() + 8;
  data_.reserve(bytes);
  for (const std::string& entry : entries) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      throw std::invalid_argument(
          fmt::format("argument \"{}\" is not of the form key=value", entry));
    }
    if (eq == 0) throw std::invalid_argument(fmt::format("argument \"{}\" has no key", entry));
    const std::string_view text = entry;
    setProperty(text.substr(0, eq), text.substr(eq + 1));
  }
}

std::optional<std::string_view> BasicProperties::find(std::string_view key) const noexcept {
  std::optional<std::string_view> found;
  forEach(data_, [&](std::string_view k, std::string_view v, std::size_t, std::size_t) {
    if (k == key) found = v;
    return found.has_value();
  });
  return found;
}

void BasicProperties::setProperty(std::string_view key, std::string_view value) {
  // Built first: key or value may view this set's own buffer.
  std::string entry;
  entry.reserve(8 + key.size() + value.size());
  appendLength(entry, key.size());
  entry += key;
  appendLength(entry, value.size());
  entry += value;
  bool replaced = false;
  forEach(data_, [&](std::string_view k, std::string_view, std::size_t start, std::size_t end) {
    if (k != std::string_view(entry).substr(4, key.size())) return false;
    data_.erase(start, end - start);
    replaced = true;
    return true;
  });
  if (!replaced) ++count_;
  data_ += entry;
}

bool BasicProperties::getBooleanProperty(std::string_view key, bool defaultValue) const {
  const auto v = find(key);
  if (!v) return defaultValue;
  if (ascii::equalsIgnoreCase(*v, "true")) return true;
  if (ascii::equalsIgnoreCase(*v, "false")) return false;
  throw std::invalid_argument(fmt::format(
      "property \"{}\" has the value \"{}\", which is neither true nor false", key, *v));
}

std::int32_t BasicProperties::getIntProperty(std::string_view key,
                                             std::int32_t defaultValue) const {
  const auto v = find(key);
  if (!v) return defaultValue;
  try {
    return parseInt32(*v);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(fmt::format(
        "property \"{}\" has the value \"{}\", which is not a 32-bit decimal integer", key, *v));
  }
}

std::string BasicProperties::getProperty(std::string_view key,
                                         std::string_view defaultValue) const {
  const auto v = find(key);
  return std::string(v ? *v : defaultValue);
}

}  // namespace vemo::util
