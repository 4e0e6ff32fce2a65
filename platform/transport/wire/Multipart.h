// The body of a message POST: multipart/mixed with the XML envelope as the
// first part and the ACL message text as the second.
//
// Part bodies are raw bytes and pass through unchanged in both directions.
// Writing uses CRLF line ends; reading also accepts bare LF. The line end
// before a delimiter belongs to the delimiter, not to the part.
//
// Value types and stateless functions; makeBoundary() draws from a
// per-thread generator, so all of them are safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo/export.h"

namespace vemo::transport::multipart {

// Content types this platform sends. The ACL text is passed through byte
// for byte; UTF-8 is what the string representation is written in (a
// byte-length string may still carry other bytes).
inline constexpr std::string_view kEnvelopeContentType = "application/xml; charset=UTF-8";
inline constexpr std::string_view kAclContentType = "application/text; charset=UTF-8";

// Longest boundary parseBody() accepts (the MIME limit is 70).
inline constexpr std::size_t kMaxBoundary = 200;

struct Part {
  // The Content-Type header value, "" when the part has none.
  std::string contentType;
  std::string body;
  // Other part headers, names as written, in order.
  std::vector<std::pair<std::string, std::string>> headers;

  friend bool operator==(const Part&, const Part&) = default;
};

// Malformed body. what() starts with "multipart: ".
class VEMO_EXPORT ParseError : public std::runtime_error {
 public:
  explicit ParseError(const std::string& reason);
};

// A random boundary of 32 hexadecimal digits.
VEMO_EXPORT std::string makeBoundary();
// A random boundary that occurs in none of `parts` (their bodies or headers).
VEMO_EXPORT std::string makeBoundary(const std::vector<Part>& parts);

// The body: a preamble line, each part with its headers, and the closing
// delimiter, all with CRLF line ends. Throws std::invalid_argument when the
// boundary is empty, longer than 70, holds bytes MIME does not allow, or
// occurs in a part, or when a header holds a line break.
VEMO_EXPORT std::string encodeBody(std::string_view boundary, const std::vector<Part>& parts);

// Whether a Content-Type value names multipart/mixed (any case, blanks
// around the '/', parameters aside).
VEMO_EXPORT bool isMixed(std::string_view contentType) noexcept;

// The boundary of a Content-Type value "multipart/mixed; boundary=..."
// (quoted or not, any case, white space around ';' and '='); nullopt when
// the type is not multipart/mixed or names no usable boundary.
VEMO_EXPORT std::optional<std::string> boundaryFromContentType(std::string_view contentType);

// The boundary of a Content-Type value written exactly as encodeMessage
// writes it, `multipart/mixed ; boundary="B"` with no quote, backslash or
// line break in B, as a view into `contentType`; nullopt for any other
// form. Where it gives a boundary, boundaryFromContentType gives the same;
// decodeMessage reads every other form with that general reader.
VEMO_EXPORT std::optional<std::string_view> ownBoundary(std::string_view contentType) noexcept;

// The parts of a body. Preamble and epilogue are ignored. Throws ParseError
// when there is no part, a part header is malformed, or the closing
// delimiter is missing.
VEMO_EXPORT std::vector<Part> parseBody(std::string_view body, std::string_view boundary);

// A complete message body and the Content-Type header value to send it with.
struct MessageBody {
  std::string contentType;
  std::string body;
};

VEMO_EXPORT MessageBody encodeMessage(std::string_view envelopeXml, std::string_view aclText);

// The two parts of a message body: envelope first, then the payload. Views
// into the body they were read from, valid as long as it is.
struct MessageParts {
  std::string_view envelope;
  std::string_view payload;
};

// Throws ParseError when the Content-Type is not multipart/mixed with a
// boundary, the body is malformed, it has fewer than two parts, or the first
// part is declared as something other than XML. Parts after the second are
// ignored.
VEMO_EXPORT MessageParts decodeMessage(std::string_view contentType, std::string_view body);

}  // namespace vemo::transport::multipart
