// Byte classes shared by the multipart body's reader and writer.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace vemo::transport::multipart::detail {

// A header-name character (an HTTP token character), looked up in a table:
// every header name of every part is checked byte by byte.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7F; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("()<>@,;:\\\"/[]?={}")) {
    table[static_cast<unsigned char>(c)] = false;
  }
  return table;
}();

inline bool isTokenChar(char c) noexcept { return kTokenChars[static_cast<unsigned char>(c)]; }

inline bool hasLineBreak(std::string_view s) noexcept {
  // Not find_first_of, which searches its set once per byte.
  return std::any_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; });
}

}  // namespace vemo::transport::multipart::detail
