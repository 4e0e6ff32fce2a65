// Small ASCII text helpers shared by the platform's layers (internal, not
// installed): case-insensitive comparison, blanks and control characters.
//
// Stateless functions; safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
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

// Whether `needle` occurs in `hay`, the case of ASCII letters aside.
constexpr bool containsIgnoreCase(std::string_view hay, std::string_view needle) noexcept {
  return needle.empty() ||
         std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [](char x, char y) { return toLower(x) == toLower(y); }) != hay.end();
}

// A space or a horizontal tab (the white space inside an HTTP header line).
constexpr bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// `s` without the blanks at either end.
constexpr std::string_view trimBlanks(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A C0 control character or DEL.
constexpr bool isControl(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// Outside text made fit for one diagnostic line: each control character
// written as a space, and past `max` characters cut, with "...".
inline std::string oneLine(std::string_view text, std::size_t max) {
  const std::string_view kept = text.substr(0, max);
  std::string out;
  out.reserve(kept.size() + 3);
  for (const char c : kept) out += isControl(c) ? ' ' : c;
  if (text.size() > max) out += "...";
  return out;
}

}  // namespace vemo::ascii
