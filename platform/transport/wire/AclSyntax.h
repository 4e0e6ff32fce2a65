// What the ACL string representation's writer and reader share: the
// character classes of its grammar and the names of the standard
// parameters.
//
// Stateless inline functions; safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "values/Ascii.h"

namespace vemo::transport::acl::syntax {

// ---- Characters -----------------------------------------------------------

// The classes below, looked up in one table: the reader asks of nearly
// every byte.
enum : unsigned char { kSpaceClass = 1, kBareClass = 2 };

inline constexpr std::array<unsigned char, 256> kCharClasses = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned u = 0; u < 256; ++u) {
    const char c = static_cast<char>(u);
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    const bool bare = !space && !ascii::isControl(c) && c != '(' && c != ')' && c != '"';
    table[u] = static_cast<unsigned char>((space ? kSpaceClass : 0) | (bare ? kBareClass : 0));
  }
  return table;
}();

inline bool isSpace(char c) noexcept {
  return (kCharClasses[static_cast<unsigned char>(c)] & kSpaceClass) != 0;
}

using ascii::isControl;

inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// A byte that may appear in an unquoted token (word, number, date-time,
// parameter name): not white space, a control, a parenthesis or '"'. Bytes
// from 0x80 up are allowed, as the grammar does.
inline bool isBareChar(char c) noexcept {
  return (kCharClasses[static_cast<unsigned char>(c)] & kBareClass) != 0;
}

// The end of the bare token at `from` in `s`: the first byte at `from` or
// later that is not a bare character, or s.size(). Sixteen bytes at a
// time where as many are left: names and URLs run to a few dozen.
inline std::size_t bareTokenEnd(std::string_view s, std::size_t from) noexcept {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i one = _mm_set1_epi8(1);
  const __m128i parenthesis = _mm_set1_epi8(')');  // '(' with its low bit set
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // White space and controls are the bytes up to 0x20 and 0x7F.
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, space), v);
    const __m128i other =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, del), _mm_cmpeq_epi8(v, quote)),
                     _mm_cmpeq_epi8(_mm_or_si128(v, one), parenthesis));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, other)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < s.size() && isBareChar(s[i])) ++i;
  return i;
}

// Equal but for the case of ASCII letters. Keywords come nearly always in
// the case they are compared with: that is tried first, as one comparison.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && (a == b || ascii::equalsIgnoreCase(a, b));
}

// The first '"' or '\\' in `s` at `from` or later; npos when there is
// neither. A plain loop: std::string_view::find_first_of searches its set
// once per byte, and two searches for one byte each could scan far ahead
// for the second again and again.
inline std::size_t findQuoteOrBackslash(std::string_view s, std::size_t from) noexcept {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\\') return i;
  }
  return std::string_view::npos;
}

// ---- Parameter names ------------------------------------------------------

enum class Param {
  kSender,
  kReceiver,
  kReplyTo,
  kContent,
  kLanguage,
  kEncoding,
  kOntology,
  kProtocol,
  kConversationId,
  kReplyWith,
  kInReplyTo,
  kReplyBy,
  kOther,
};

struct ParamName {
  std::string_view name;
  Param param;
};

constexpr std::array<ParamName, 12> kParams = {{
    {"sender", Param::kSender},
    {"receiver", Param::kReceiver},
    {"reply-to", Param::kReplyTo},
    {"content", Param::kContent},
    {"language", Param::kLanguage},
    {"encoding", Param::kEncoding},
    {"ontology", Param::kOntology},
    {"protocol", Param::kProtocol},
    {"conversation-id", Param::kConversationId},
    {"reply-with", Param::kReplyWith},
    {"in-reply-to", Param::kInReplyTo},
    {"reply-by", Param::kReplyBy},
}};

inline Param lookupParam(std::string_view key) noexcept {
  for (const auto& p : kParams) {
    if (equalsIgnoreCase(p.name, key)) return p.param;
  }
  return Param::kOther;
}
}  // namespace vemo::transport::acl::syntax
