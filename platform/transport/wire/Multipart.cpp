// Reading a multipart/mixed body of a message between hosts (see
// Multipart.h): its boundary, its parts and their headers. Writing is in
// MultipartWriter.cpp.
#include "transport/wire/Multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "transport/wire/MultipartText.h"
#include "values/Ascii.h"

namespace vemo::transport::multipart {

namespace {

[[noreturn]] void fail(const std::string& reason) { throw ParseError(reason); }

using ascii::equalsIgnoreCase;
using ascii::isBlank;
using ascii::trimBlanks;
using detail::hasLineBreak;
using detail::isTokenChar;

struct Delimiter {
  std::size_t at;    // first byte of "--boundary"
  std::size_t next;  // first byte after the delimiter line
  bool closing;
};

#if defined(__SSE2__)
// Where a delimiter line may start, 32 places at a time: from place `p` of
// `data` (`size` bytes) on, the first block of 32 places q, each with
// q + n + 32 <= size, where at least one has a line feed at q and `last`
// at q + n. Returns the block's first place and sets `mask` to one bit per
// such place; when no block has one, returns where the blocks stopped and
// sets `mask` to 0. Out of line, so that the loop keeps its vectors in
// registers, clear of the caller's comparisons.
constexpr std::size_t kBlock = 32;

[[gnu::noinline]] std::size_t scan(const char* data, std::size_t p, std::size_t size, std::size_t n,
                                   char last, std::uint32_t& mask) noexcept {
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i lastByte = _mm_set1_epi8(last);
  const auto candidates = [&](std::size_t at) noexcept {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + n));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(here, lineFeed), _mm_cmpeq_epi8(there, lastByte))));
  };
  for (; p + kBlock + n <= size; p += kBlock) {
    mask = candidates(p) | candidates(p + kBlock / 2) << (kBlock / 2);
    if (mask != 0) return p;
  }
  mask = 0;
  return p;
}
#endif

// Finds "--boundary" at the start of a line in a body: where a line feed
// is followed by it (or at the body's start). Many places at a time are
// looked at for the line feed and the delimiter's last byte at once, so a
// body's other line feeds (an envelope's) and its many '-' cost no more
// than the bytes around them.
class DelimiterSearch {
 public:
  explicit DelimiterSearch(std::string_view delim) : delim_(delim) {}
  std::string_view delim() const noexcept { return delim_; }
  // The first byte of the first "--boundary" at `from` or later that
  // starts a line; npos when there is none.
  std::size_t find(std::string_view body, std::size_t from) const noexcept {
    const std::size_t n = delim_.size();
    if (from > body.size() || body.size() - from < n) return std::string_view::npos;
    if (from == 0) {
      if (body.substr(0, n) == delim_) return 0;
      from = 1;
    }
    // A line feed at p followed by the delimiter: bytes p to p + n.
    const char* data = body.data();
    const std::size_t size = body.size();
    const auto matchesAt = [&](std::size_t p) noexcept {
      return data[p] == '\n' && std::memcmp(data + p + 1, delim_.data(), n) == 0;
    };
    std::size_t p = from - 1;
#if defined(__SSE2__)
    while (p + kBlock + n <= size) {
      std::uint32_t mask = 0;
      p = scan(data, p, size, n, delim_.back(), mask);
      if (mask == 0) break;  // the places left are fewer than a block
      while (mask != 0) {
        const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
        if (matchesAt(p + k)) return p + k + 1;
        mask &= mask - 1;
      }
      p += kBlock;
    }
#else
    for (; p + kWidth + n <= size; p += kWidth) {
      Bytes lineFeeds;
      Bytes lasts;
      std::memcpy(&lineFeeds, data + p, kWidth);
      std::memcpy(&lasts, data + p + n, kWidth);
      const auto both = reinterpret_cast<Bytes>(
          (lineFeeds == '\n') & (lasts == static_cast<unsigned char>(delim_.back())));
      std::uint64_t words[kWidth / 8];
      std::memcpy(words, &both, sizeof words);
      std::uint64_t any = 0;
      for (const std::uint64_t w : words) any |= w;
      if (any == 0) continue;
      for (std::size_t k = 0; k < kWidth; ++k) {
        if (both[k] != 0 && matchesAt(p + k)) return p + k + 1;
      }
    }
#endif
    for (; p + n < size; ++p) {
      if (matchesAt(p)) return p + 1;
    }
    return std::string_view::npos;
  }

 private:
#if !defined(__SSE2__)
  using Bytes = unsigned char __attribute__((vector_size(16)));
  static constexpr std::size_t kWidth = sizeof(Bytes);
#endif

  std::string_view delim_;
};

// The next delimiter line at or after `from`: "--boundary" at the start of
// a line, then either "--" (closing) or optional padding and a line end.
std::optional<Delimiter> nextDelimiter(std::string_view body, const DelimiterSearch& search,
                                       std::size_t from) {
  const std::string_view delim = search.delim();
  std::size_t at = from;
  while (true) {
    const std::size_t hit = search.find(body, at);
    if (hit == std::string_view::npos) return std::nullopt;
    at = hit + 1;
    if (hit != 0 && body[hit - 1] != '\n') continue;
    std::size_t p = hit + delim.size();
    if (body.substr(p, 2) == "--") return Delimiter{hit, p + 2, true};
    while (p < body.size() && isBlank(body[p])) ++p;
    if (p < body.size() && body[p] == '\n') return Delimiter{hit, p + 1, false};
    if (body.substr(p, 2) == "\r\n") return Delimiter{hit, p + 2, false};
  }
}

// Walks one part's header lines up to the empty line and returns where its
// body starts. `onField(name, value)` hears of each field line,
// `onContinuation(value)` of each folded line that continues the last one
// (values trimmed). Throws ParseError for a malformed line.
template <typename Field, typename Continuation>
std::size_t walkHeaders(std::string_view content, Field&& onField, Continuation&& onContinuation) {
  std::size_t pos = 0;
  bool anyField = false;
  while (pos < content.size()) {
    const std::size_t nl = content.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? content.size() : nl + 1;
    std::string_view line = content.substr(pos, next - pos);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = next;
    if (line.empty()) return pos;
    if (isBlank(line.front())) {
      if (!anyField) fail("part header continuation line without a header");
      onContinuation(trimBlanks(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view name =
        colon == std::string_view::npos ? std::string_view{} : trimBlanks(line.substr(0, colon));
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      fail(fmt::format("malformed part header line '{}'", line.substr(0, 80)));
    }
    anyField = true;
    onField(name, trimBlanks(line.substr(colon + 1)));
  }
  return content.size();  // no empty line: no body
}

// One part: header lines, an empty line, then the body.
Part parsePart(std::string_view content) {
  Part part;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::size_t bodyAt = walkHeaders(
      content,
      [&](std::string_view name, std::string_view value) { headers.emplace_back(name, value); },
      [&](std::string_view value) {
        headers.back().second += ' ';
        headers.back().second += value;
      });
  part.body = std::string(content.substr(bodyAt));
  bool haveType = false;
  for (auto& h : headers) {
    if (!haveType && equalsIgnoreCase(h.first, "content-type")) {
      part.contentType = std::move(h.second);
      haveType = true;
    } else {
      part.headers.push_back(std::move(h));
    }
  }
  return part;
}

// What decodeMessage needs of a part, read without copying: its body, and
// of its first Content-Type (folded lines joined by spaces) whether it is
// given, not empty, and names XML.
struct PartView {
  std::string_view body;
  bool typed = false;
  bool typeEmpty = true;
  bool typeNamesXml = false;
};

// Whether "xml" occurs in `s`, the case of its letters aside (a byte with
// bit 5 set is the lower case letter only for 'x', 'm', 'l' and their
// capitals).
bool namesXml(std::string_view s) noexcept {
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
    if ((s[i] | 0x20) == 'x' && (s[i + 1] | 0x20) == 'm' && (s[i + 2] | 0x20) == 'l') return true;
  }
  return false;
}

PartView viewPart(std::string_view content) {
  PartView part;
  // A part with one header line, its Content-Type written as this
  // platform writes it, is read without the walk: the line, then the empty
  // line. It reads as walkHeaders reads it.
  // The two parts as encodeMessage writes them: their one line compared
  // whole, and what it says known.
  constexpr std::string_view kEnvelopeHead = "Content-Type: application/xml; charset=UTF-8\r\n\r\n";
  constexpr std::string_view kAclHead = "Content-Type: application/text; charset=UTF-8\r\n\r\n";
  static_assert(kEnvelopeHead.substr(14, kEnvelopeContentType.size()) == kEnvelopeContentType &&
                kAclHead.substr(14, kAclContentType.size()) == kAclContentType);
  for (const auto& [head, xml] : {std::pair{kEnvelopeHead, true}, std::pair{kAclHead, false}}) {
    if (content.substr(0, head.size()) == head) {
      part.typed = true;
      part.typeEmpty = false;
      part.typeNamesXml = xml;
      part.body = content.substr(head.size());
      return part;
    }
  }
  constexpr std::string_view kType = "Content-Type:";
  if (content.substr(0, kType.size()) == kType) {
    const std::size_t nl = content.find('\n', kType.size());
    if (nl != std::string_view::npos) {
      std::string_view value = content.substr(kType.size(), nl - kType.size());
      if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
      const std::string_view rest = content.substr(nl + 1);
      const std::size_t blank = rest.substr(0, 1) == "\n" ? 1 : rest.substr(0, 2) == "\r\n" ? 2 : 0;
      if (blank != 0) {
        value = trimBlanks(value);
        part.typed = true;
        part.typeEmpty = value.empty();
        part.typeNamesXml = namesXml(value);
        part.body = rest.substr(blank);
        return part;
      }
    }
  }
  bool inType = false;  // the field being folded is the first Content-Type
  const auto note = [&](std::string_view piece) {
    if (!piece.empty()) part.typeEmpty = false;
    if (namesXml(piece)) part.typeNamesXml = true;
  };
  const std::size_t bodyAt = walkHeaders(
      content,
      [&](std::string_view name, std::string_view value) {
        inType = !part.typed && equalsIgnoreCase(name, "content-type");
        if (!inType) return;
        part.typed = true;
        note(value);
      },
      [&](std::string_view value) {
        if (!inType) return;
        part.typeEmpty = false;  // the joining space at least
        note(value);
      });
  part.body = content.substr(bodyAt);
  return part;
}

// Calls `onPart(content)` for each part's content (headers and body) in
// order, and returns how many there were. Throws ParseError as parseBody.
template <typename OnPart>
std::size_t forEachPart(std::string_view body, std::string_view boundary, OnPart&& onPart) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) {
    fail(fmt::format("boundary of {} bytes is unusable", boundary.size()));
  }
  // Only the delimiter's own bytes are written: setting the whole array
  // cost a sixth of a message's split.
  std::array<char, kMaxBoundary + 2> delimText;
  delimText[0] = '-';
  delimText[1] = '-';
  boundary.copy(delimText.data() + 2, boundary.size());
  const DelimiterSearch delim(std::string_view(delimText.data(), boundary.size() + 2));
  auto current = nextDelimiter(body, delim, 0);
  if (!current) fail("no delimiter line for the boundary");
  if (current->closing) fail("body holds no parts");
  std::size_t count = 0;
  while (true) {
    const std::size_t start = current->next;
    const auto following = nextDelimiter(body, delim, start);
    if (!following) fail("missing closing delimiter");
    // The line end before the delimiter belongs to the delimiter.
    std::string_view content;
    if (following->at > start) {
      std::size_t end = following->at - 1;
      if (end > start && body[end - 1] == '\r') --end;
      content = body.substr(start, end - start);
    }
    onPart(count, content);
    ++count;
    if (following->closing) return count;
    current = following;
  }
}

}  // namespace

ParseError::ParseError(const std::string& reason) : std::runtime_error("multipart: " + reason) {}

bool isMixed(std::string_view contentType) noexcept {
  const std::string_view type = contentType.substr(0, contentType.find(';'));
  const std::size_t slash = type.find('/');
  return slash != std::string_view::npos &&
         equalsIgnoreCase(trimBlanks(type.substr(0, slash)), "multipart") &&
         equalsIgnoreCase(trimBlanks(type.substr(slash + 1)), "mixed");
}

namespace {

// The boundary of a Content-Type value, as boundaryFromContentType reads
// it: a view into `ct`, or into `unescaped` for a quoted value with
// backslash escapes (the only case that needs a copy).
std::optional<std::string_view> boundaryView(std::string_view ct, std::string& unescaped) {
  const std::size_t semi = ct.find(';');
  if (!isMixed(ct) || semi == std::string_view::npos) return std::nullopt;

  std::size_t pos = semi;
  auto skipSpace = [&] {
    while (pos < ct.size() && isBlank(ct[pos])) ++pos;
  };
  while (pos < ct.size()) {
    if (ct[pos] != ';') return std::nullopt;
    ++pos;
    skipSpace();
    const std::size_t nameStart = pos;
    while (pos < ct.size() && ct[pos] != '=' && ct[pos] != ';' && !isBlank(ct[pos])) ++pos;
    const std::string_view name = ct.substr(nameStart, pos - nameStart);
    skipSpace();
    if (pos >= ct.size() || ct[pos] != '=') {
      if (!name.empty()) return std::nullopt;
      continue;  // an empty parameter, as in "a;;b" or a trailing ';'
    }
    ++pos;
    skipSpace();
    std::string_view value;
    if (pos < ct.size() && ct[pos] == '"') {
      ++pos;
      const std::size_t valueStart = pos;
      std::size_t stop = pos;
      while (stop < ct.size() && ct[stop] != '"' && ct[stop] != '\\') ++stop;
      if (stop == ct.size()) return std::nullopt;
      if (ct[stop] == '"') {
        value = ct.substr(valueStart, stop - valueStart);
        pos = stop + 1;
      } else {
        unescaped.assign(ct.substr(valueStart, stop - valueStart));
        pos = stop;
        while (pos < ct.size() && ct[pos] != '"') {
          if (ct[pos] == '\\' && pos + 1 < ct.size()) ++pos;
          unescaped += ct[pos++];
        }
        if (pos >= ct.size()) return std::nullopt;
        ++pos;
        value = unescaped;
      }
    } else {
      const std::size_t valueStart = pos;
      while (pos < ct.size() && ct[pos] != ';' && !isBlank(ct[pos])) ++pos;
      value = ct.substr(valueStart, pos - valueStart);
    }
    skipSpace();
    if (equalsIgnoreCase(name, "boundary")) {
      if (value.empty() || value.size() > kMaxBoundary || hasLineBreak(value)) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> ownBoundary(std::string_view ct) noexcept {
  constexpr std::string_view kHead = "multipart/mixed ; boundary=\"";
  if (ct.size() < kHead.size() + 2 || ct.size() > kHead.size() + kMaxBoundary + 1 ||
      ct.back() != '"' || ct.substr(0, kHead.size()) != kHead) {
    return std::nullopt;
  }
  const std::string_view value = ct.substr(kHead.size(), ct.size() - kHead.size() - 1);
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a boundary is mostly 32.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i carriageReturn = _mm_set1_epi8('\r');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  for (; i + 16 <= value.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + i));
    const __m128i bad =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, carriageReturn), _mm_cmpeq_epi8(v, lineFeed)));
    if (_mm_movemask_epi8(bad) != 0) return std::nullopt;
  }
#endif
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') return std::nullopt;
  }
  return value;
}

std::optional<std::string> boundaryFromContentType(std::string_view ct) {
  std::string unescaped;
  const auto boundary = boundaryView(ct, unescaped);
  if (!boundary) return std::nullopt;
  return std::string(*boundary);
}

std::vector<Part> parseBody(std::string_view body, std::string_view boundary) {
  std::vector<Part> parts;
  forEachPart(body, boundary,
              [&](std::size_t, std::string_view content) { parts.push_back(parsePart(content)); });
  return parts;
}

MessageParts decodeMessage(std::string_view contentType, std::string_view body) {
  std::string unescaped;
  auto boundary = ownBoundary(contentType);
  if (!boundary) boundary = boundaryView(contentType, unescaped);
  if (!boundary) {
    fail(fmt::format("Content-Type '{}' is not multipart/mixed with a boundary",
                     contentType.substr(0, 120)));
  }
  // Every part is read (and must be well formed); the first two are kept.
  PartView first;
  PartView second;
  const std::size_t count = forEachPart(body, *boundary, [&](std::size_t i, std::string_view c) {
    const PartView part = viewPart(c);
    if (i == 0) first = part;
    if (i == 1) second = part;
  });
  if (count < 2) {
    fail(fmt::format("expected an envelope part and a payload part, found {} part(s)", count));
  }
  if (!first.typeEmpty && !first.typeNamesXml) {
    // The error quotes the type as joined: read the parts again, in full.
    fail(fmt::format("first part is '{}', not an XML envelope",
                     parseBody(body, *boundary).front().contentType));
  }
  return {first.body, second.body};
}

}  // namespace vemo::transport::multipart
