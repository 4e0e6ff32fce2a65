// The plain-XML reader (see PlainXml.h).
#include "transport/wire/PlainXml.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vemo::transport::xml {
namespace {

// Carriage return is missing here because read() has declined any document holding one before this
// is used.
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n'; }

bool isNameStart(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool isNameChar(char c) noexcept {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool allSpace(std::string_view s) noexcept {
  for (const char c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

class Reader {
 public:
  Reader(std::string_view doc, int maxDepth, PlainTree& tree)
      : doc_(doc), maxDepth_(maxDepth), tree_(tree) {}

  // The byte check runs first, so everything after it may assume there are no references, carriage
  // returns or bytes above 0x7E. After the root only white space may follow, so a second root
  // fails the final comparison.
  bool read() {
    if (!allPlain(doc_)) return false;
    if (!declaration()) return false;
    skipSpace();
    if (!element(1)) return false;
    skipSpace();
    return at_ == doc_.size();
  }

 private:
  // substr throws when at_ is past the end, which would terminate in a noexcept function, so at_
  // must never exceed doc_.size(). At the end itself the view is empty and the test is false.
  bool starts(std::string_view s) const noexcept { return doc_.substr(at_, s.size()) == s; }

  void skipSpace() noexcept {
    while (at_ < doc_.size() && isSpace(doc_[at_])) ++at_;
  }

  // The XML declaration, when the document opens with one; taken only
  // when it names no encoding or UTF-8.
  bool declaration() {
    if (!starts("<?")) return true;
    // The white space test keeps out targets that merely begin with xml, such as <?xml-stylesheet.
    if (!starts("<?xml") || at_ + 5 >= doc_.size() || !isSpace(doc_[at_ + 5])) return false;
    const auto end = doc_.find("?>", at_);
    if (end == std::string_view::npos) return false;
    const std::string_view inside = doc_.substr(at_, end - at_);
    const auto encoding = inside.find("encoding");
    if (encoding != std::string_view::npos) {
      const std::string_view rest = inside.substr(encoding);
      // `rest` runs up to the "?>", so the encoding must come last: encoding="UTF-8"
      // standalone="yes" is declined, as are single quotes.
      if (rest != "encoding=\"UTF-8\"" && rest != "encoding=\"utf-8\"" &&
          rest != "encoding=\"UTF-8\" " && rest != "encoding=\"utf-8\" ") {
        return false;
      }
    }
    if (inside.find('<', 1) != std::string_view::npos) return false;
    at_ = end + 2;
    return true;
  }

  std::string_view name() {
    const std::size_t from = at_;
    if (at_ >= doc_.size() || !isNameStart(doc_[at_])) return {};
    while (at_ < doc_.size() && isNameChar(doc_[at_])) ++at_;
    return doc_.substr(from, at_ - from);
  }

  // name="value" pairs up to '>' or "/>"; sets `empty` for the latter.
  bool attributes(PlainElement& e, bool& empty) {
    // An element's attributes are pushed before any child is read, so they lie side by side from
    // this index.
    e.firstAttribute = static_cast<std::uint32_t>(tree_.attributes.size());
    for (;;) {
      const std::size_t before = at_;
      skipSpace();
      if (starts("/>")) {
        at_ += 2;
        empty = true;
        return true;
      }
      if (starts(">")) {
        ++at_;
        empty = false;
        return true;
      }
      // Declines <a b="1"c="2">: after the first value no space was skipped, so at_ has not moved.
      if (at_ == before) return false;  // a name must follow white space
      const std::string_view n = name();
      // The bound covers both the '=' and the quote read next. White space around '=' is declined.
      if (n.empty() || at_ + 1 >= doc_.size() || doc_[at_] != '=') return false;
      const char quote = doc_[at_ + 1];
      if (quote != '"' && quote != '\'') return false;
      // Searches for the quote that opened the value, so the other kind may appear inside it.
      const auto close = doc_.find(quote, at_ + 2);
      if (close == std::string_view::npos) return false;
      const std::string_view value = doc_.substr(at_ + 2, close - at_ - 2);
      if (value.find('<') != std::string_view::npos) return false;
      tree_.attributes.push_back({n, value});
      ++e.attributes;
      at_ = close + 1;
    }
  }

  // An element at `depth` (the root's is 1) and all it holds.
  bool element(int depth) {
    // Checked before descending, so maxDepth_ also bounds the recursion.
    if (depth > maxDepth_ || !starts("<")) return false;
    ++at_;
    const auto index = static_cast<std::uint32_t>(tree_.elements.size());
    // The slot is taken before any child is read, which puts parents ahead of their children and
    // the root at 0. Elements are reached by index from here on, since reading a child can grow
    // the vector and move them.
    tree_.elements.emplace_back();
    PlainElement e;
    e.name = name();
    if (e.name.empty()) return false;
    bool empty = false;
    if (!attributes(e, empty)) return false;
    tree_.elements[index] = e;
    if (empty) return true;
    std::uint32_t last = kNoElement;
    const std::size_t contentStart = at_;
    for (;;) {
      const auto lt = doc_.find('<', at_);
      if (lt == std::string_view::npos) return false;
      const std::string_view segment = doc_.substr(at_, lt - at_);
      at_ = lt;
      const bool end = starts("</");
      // Text beside child elements is declined: the full parser drops
      // white space there, and keeps other text as nodes of their own.
      if ((!end || last != kNoElement) && !allSpace(segment)) return false;
      if (end) break;
      // Comments, CDATA and processing instructions are declined here; otherwise they would be
      // read as child elements.
      if (starts("<!") || starts("<?")) return false;
      const auto child = static_cast<std::uint32_t>(tree_.elements.size());
      if (!element(depth + 1)) return false;
      // For <a><b/><c/></a> the elements are a, b, c at 0, 1, 2: a.firstChild becomes 1 and
      // b.nextSibling becomes 2.
      if (last == kNoElement) {
        tree_.elements[index].firstChild = child;
      } else {
        tree_.elements[last].nextSibling = child;
      }
      last = child;
    }
    if (last == kNoElement) {
      // Without children the loop stopped at the first '<', so this is the whole content, white
      // space included.
      const std::string_view text = doc_.substr(contentStart, at_ - contentStart);
      // Text is a node a level below its element.
      if (!text.empty() && depth + 1 > maxDepth_) return false;
      tree_.elements[index].text = text;
    }
    at_ += 2;
    // The name is compared as a prefix and the '>' must follow at once: </ab> closing <a> matches
    // "a", then fails on 'b'.
    if (doc_.substr(at_, e.name.size()) != e.name) return false;
    at_ += e.name.size();
    if (!starts(">")) return false;
    ++at_;
    return true;
  }

  std::string_view doc_;
  int maxDepth_;
  PlainTree& tree_;
  std::size_t at_ = 0;
};

}  // namespace

// Sixteen bytes at a time.
bool allPlain(std::string_view s) noexcept {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  constexpr std::size_t kWidth = sizeof(Bytes);
  // Gathers the refused bytes of all blocks; there is no early exit, and the lanes are folded into
  // `tail` at the end.
  Bytes bad = {};
  std::size_t i = 0;
  for (; i + kWidth <= s.size(); i += kWidth) {
    Bytes v;
    std::memcpy(&v, s.data() + i, kWidth);
    // Lanes are all ones where true: control, DEL or not ASCII, other
    // than tab and line feed; or '&'.
    const auto outside = (v - 0x20) >= 0x5F;
    bad |= reinterpret_cast<Bytes>((outside & (v != '\t') & (v != '\n')) | (v == '&'));
  }
  unsigned tail = 0;
  for (; i < s.size(); ++i) {
    // The unsigned subtraction makes one comparison do for both ends: 0x1F wraps round to a huge
    // value, 0x7E gives 0x5E and passes, 0x7F gives 0x5F and is refused.
    const auto u = static_cast<unsigned char>(s[i]);
    tail |= static_cast<unsigned>((u - 0x20u >= 0x5Fu) && u != '\t' && u != '\n') |
            static_cast<unsigned>(u == '&');
  }
  for (std::size_t k = 0; k < kWidth; ++k) tail |= bad[k];
  return tail == 0;
}

namespace {

// The same rule as in allPlain and in the vector loop of plainUntil; the three must change
// together.
bool plainByte(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return !((u - 0x20u >= 0x5Fu && u != '\t' && u != '\n') || u == '&');
}

}  // namespace

std::size_t plainUntil(std::string_view s, std::size_t from, char stop, char refused) noexcept {
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a mask of the stops and one of the bytes not
  // taken; whichever comes first decides.
  const __m128i stops = _mm_set1_epi8(stop);
  const __m128i refusedBytes = _mm_set1_epi8(refused);
  const __m128i below = _mm_set1_epi8(0x20);  // signed: bytes from 0x80 up are below too
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i control = _mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, del));
    const __m128i allowed = _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lineFeed));
    const __m128i bad =
        _mm_or_si128(_mm_andnot_si128(allowed, control),
                     _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, refusedBytes)));
    const auto stopMask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, stops)));
    const auto badMask = static_cast<unsigned>(_mm_movemask_epi8(bad));
    if ((stopMask | badMask) == 0) continue;
    // The lowest set bit is the earliest byte. With a stop at 5 and a refused byte at 9 the result
    // is i + 5; the other way round it is npos. The `continue` above keeps zero from
    // __builtin_ctz, whose result is undefined for it.
    const auto first = static_cast<unsigned>(__builtin_ctz(stopMask | badMask));
    // A stop that is itself refused is not taken.
    if ((badMask >> first & 1u) != 0) return std::string_view::npos;
    return i + first;
  }
#endif
  // Takes the last bytes, under sixteen, or the whole range without SSE2. Refusal is tested before
  // the stop, as above.
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == refused || !plainByte(c)) return std::string_view::npos;
    if (c == stop) return i;
  }
  return std::string_view::npos;
}

// The tree's views point into `document`, whose bytes must outlive their use. After false the tree
// may hold the part read so far.
bool readPlain(std::string_view document, int maxDepth, PlainTree& tree) {
  tree.elements.clear();
  tree.attributes.clear();
  return Reader(document, maxDepth, tree).read();
}

}  // namespace vemo::transport::xml
