// Escaping of outside text for trace lines (see TraceText.h).
#include "runtime/TraceText.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vemo::runtime::detail {
namespace {

constexpr bool plainAscii(unsigned char c) noexcept { return c >= 0x20 && c < 0x7F; }

// Whether all eight bytes of `w` are plain ASCII: none with the high bit,
// none below 0x20, none 0x7F (the tests for a byte below n and for a zero
// byte are exact about whether any byte matches).
constexpr bool plainAscii8(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  const std::uint64_t del = w ^ (kOnes * 0x7F);
  const std::uint64_t is7F = (del - kOnes) & ~del & kHigh;
  return ((w & kHigh) | below20 | is7F) == 0;
}

// Length of the valid UTF-8 sequence of two or more bytes at the start of
// `s`, or 0 when it is not one (overlong forms, surrogates and code points
// past U+10FFFF are not valid).
std::size_t utf8Sequence(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0U) == 0x80U; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

void appendByteEscape(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4U];
  out += kHex[c & 0xFU];
}

}  // namespace

bool needsTraceEscape(std::string_view text) noexcept {
  std::size_t i = 0;
  // Eight bytes at a time while they are plain, as trace text mostly is.
  for (std::uint64_t w = 0; i + 8 <= text.size(); i += 8) {
    std::memcpy(&w, text.data() + i, 8);
    if (!plainAscii8(w)) break;
  }
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plainAscii(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) return true;
    const std::size_t n = utf8Sequence(text.substr(i));
    if (n == 0) return true;
    i += n;
  }
  return false;
}

void appendTraceText(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plainAscii(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t n = utf8Sequence(text.substr(i)); n != 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        appendByteEscape(out, c);
    }
    ++i;
  }
}

}  // namespace vemo::runtime::detail
