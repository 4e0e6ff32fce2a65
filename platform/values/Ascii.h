// Small ASCII text helpers shared by the platform's layers (internal, not
// installed): case-insensitive comparison and control characters.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace vemo::ascii {

constexpr char toLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for the case of ASCII letters.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return toLower(x) == toLower(y);
         });
}

// A C0 control character or DEL.
constexpr bool isControl(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// Appends `text` with each control character written as a space, so that
// outside input fits on one diagnostic line.
inline void appendPrintable(std::string& out, std::string_view text) {
  for (const char c : text) out += isControl(c) ? ' ' : c;
}

}  // namespace vemo::ascii
