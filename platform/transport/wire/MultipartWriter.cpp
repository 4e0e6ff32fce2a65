// Writing a multipart/mixed body of a message between hosts (see
// Multipart.h): its boundary drawn, its parts laid out.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "transport/wire/Multipart.h"
#include "transport/wire/MultipartText.h"

namespace vemo::transport::multipart {

// Literals appended as views: their lengths known here, not searched for.
using namespace std::string_view_literals;
namespace {

using detail::hasLineBreak;
using detail::isTokenChar;

constexpr std::string_view kPreamble = "This is not part of the MIME multipart encoded message.";
// The writer's own limit, tighter than the reader's: parseBody takes boundaries of up to
// kMaxBoundary bytes.
constexpr std::size_t kMaxSentBoundary = 70;

// Characters MIME allows in a boundary (a space only inside it).
bool isBoundaryChar(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // A space passes here, so encodeBody must itself refuse one at the end, where it would look like
  // the padding a delimiter line may carry.
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Stricter than reading needs: a hit anywhere counts, not just after "--" at the start of a line.
// An empty boundary is found in any part.
bool occursIn(std::string_view boundary, const std::vector<Part>& parts) noexcept {
  return std::any_of(parts.begin(), parts.end(), [&](const Part& p) {
    if (p.body.find(boundary) != std::string::npos) return true;
    if (p.contentType.find(boundary) != std::string::npos) return true;
    return std::any_of(p.headers.begin(), p.headers.end(), [&](const auto& h) {
      return h.first.find(boundary) != std::string::npos ||
             h.second.find(boundary) != std::string::npos;
    });
  });
}

// A boundary's text: 32 hexadecimal digits.
using BoundaryText = std::array<char, 32>;

// Two draws of the per-thread generator as 32 upper case hexadecimal
// digits, the first draw first, written in place (no string per message).
BoundaryText drawBoundary() {
  // Seeded once per thread, on that thread's first draw, so later draws share no state and need no
  // lock.
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  constexpr std::string_view kHex = "0123456789ABCDEF";
  BoundaryText out{};
  for (std::size_t half = 0; half < 2; ++half) {
    const std::uint64_t draw = rng();
    for (std::size_t i = 0; i < 16; ++i) {
      // The highest four bits come first: i = 0 shifts by 60, i = 15 by 0. The second draw fills
      // places 16 to 31.
      out[half * 16 + i] = kHex[(draw >> (60 - 4 * i)) & 0xFu];
    }
  }
  return out;
}

}  // namespace

std::string makeBoundary() {
  const BoundaryText b = drawBoundary();
  return std::string(b.data(), b.size());
}

std::string makeBoundary(const std::vector<Part>& parts) {
  while (true) {
    std::string b = makeBoundary();
    if (!occursIn(b, parts)) return b;
  }
}

namespace {

void appendDelimiter(std::string& out, std::string_view boundary, bool closing) {
  out += "--"sv;
  out += boundary;
  out += closing ? "--\r\n"sv : "\r\n"sv;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": "sv;
  out += value;
  out += "\r\n"sv;
}

}  // namespace

std::string encodeBody(std::string_view boundary, const std::vector<Part>& parts) {
  // The empty test must precede back(), which is undefined on an empty view.
  if (boundary.empty() || boundary.size() > kMaxSentBoundary ||
      !std::all_of(boundary.begin(), boundary.end(), isBoundaryChar) || boundary.back() == ' ') {
    throw std::invalid_argument(fmt::format("unusable multipart boundary '{}'", boundary));
  }
  if (occursIn(boundary, parts)) {
    throw std::invalid_argument(fmt::format("boundary '{}' occurs in a part", boundary));
  }
  std::string out;
  out += kPreamble;
  out += "\r\n"sv;
  for (const auto& part : parts) {
    appendDelimiter(out, boundary, false);
    // A line break here would end the header line early and let the rest be read as further
    // headers or as body.
    if (hasLineBreak(part.contentType)) {
      throw std::invalid_argument("part content type holds a line break");
    }
    if (!part.contentType.empty()) appendField(out, "Content-Type", part.contentType);
    for (const auto& [name, value] : part.headers) {
      // Token characters exclude ':', so a reader that splits at the first colon gets the whole
      // name back.
      if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar) ||
          hasLineBreak(value)) {
        throw std::invalid_argument(fmt::format("unusable part header '{}'", name));
      }
      appendField(out, name, value);
    }
    // Written even for a part without headers: this empty line is what tells the reader where the
    // body starts.
    out += "\r\n"sv;
    out += part.body;
    // This line end belongs to the next delimiter. The reader strips just this one, so a body that
    // itself ends in a line feed keeps it.
    out += "\r\n"sv;
  }
  appendDelimiter(out, boundary, true);
  return out;
}
MessageBody encodeMessage(std::string_view envelopeXml, std::string_view aclText) {
  // encodeBody's layout for the two parts, written without copying them
  // into parts first; the boundary is drawn until it occurs in neither.
  BoundaryText drawn = drawBoundary();
  // A view of the array, not a copy: assigning a new draw to `drawn` below changes what `boundary`
  // reads.
  const std::string_view boundary(drawn.data(), drawn.size());
  while (envelopeXml.find(boundary) != std::string_view::npos ||
         aclText.find(boundary) != std::string_view::npos) {
    drawn = drawBoundary();
  }
  std::string out;
  // Enough to avoid regrowing: the boundary is written three times, and the fixed text takes 2 + 2
  // * 24 + 6 = 56 bytes of the 64.
  out.reserve(kPreamble.size() + envelopeXml.size() + aclText.size() + 4 * boundary.size() +
              kEnvelopeContentType.size() + kAclContentType.size() + 64);
  out += kPreamble;
  out += "\r\n"sv;
  // The order matters, as decodeMessage tells envelope from payload by position.
  for (const auto& [type, body] :
       {std::pair{kEnvelopeContentType, envelopeXml}, std::pair{kAclContentType, aclText}}) {
    appendDelimiter(out, boundary, false);
    appendField(out, "Content-Type", type);
    out += "\r\n"sv;
    out += body;
    out += "\r\n"sv;
  }
  appendDelimiter(out, boundary, true);
  // Must stay byte for byte what ownBoundary compares with, the space before ';' included;
  // otherwise decodeMessage falls back to the general reader. Hexadecimal digits need no escaping
  // inside the quotes.
  constexpr std::string_view kType = "multipart/mixed ; boundary=\"";
  std::string contentType;
  contentType.reserve(kType.size() + boundary.size() + 1);
  contentType += kType;
  contentType += boundary;
  contentType += '"';
  return {std::move(contentType), std::move(out)};
}
}  // namespace vemo::transport::multipart
