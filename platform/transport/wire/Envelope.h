// The message envelope in its XML form: the transport's own data about one
// message (who it is for, who sent it, how the payload is written, and the
// stamps of the platforms it passed through).
//
// encode() writes one <params index="1">. parse() merges every <params> in
// ascending index: a later one replaces the fields it sets, except that
// received stamps and user-defined entries accumulate (a user-defined key
// given again takes the later value). Documents with a DTD are refused;
// only the XML built-in entities and character references are expanded.
//
// Text fields that hold names, URLs, numbers or dates are trimmed of
// surrounding white space when read; comments and user-defined values are
// kept as written.
//
// Value types and stateless functions; safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo/core/AID.h"
#include "vemo/export.h"

namespace vemo::transport::envelope {

// Limits parse() enforces on outside input.
inline constexpr std::size_t kMaxEnvelopeBytes = 1 << 20;
inline constexpr int kMaxDepth = 64;

// One platform's stamp: the URL it received the message at, and optionally
// the URL it came from, when, under what id, and over which transport.
struct ReceivedStamp {
  std::string by;
  std::string from;
  std::string date;
  std::string id;
  std::string via;

  friend bool operator==(const ReceivedStamp&, const ReceivedStamp&) = default;
};

struct Envelope {
  std::vector<core::AID> to;
  std::optional<core::AID> from;
  std::string comments;
  std::string aclRepresentation;
  // Bytes of the payload after encoding.
  std::optional<std::uint64_t> payloadLength;
  std::string payloadEncoding;
  // Date-time text as on the wire ("20261222T150000000Z").
  std::string date;
  std::vector<std::string> encrypted;
  std::vector<core::AID> intendedReceiver;
  std::vector<ReceivedStamp> received;
  std::vector<std::pair<std::string, std::string>> userDefined;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Malformed or refused envelope. what() starts with "envelope: ".
class VEMO_EXPORT ParseError : public std::runtime_error {
 public:
  explicit ParseError(const std::string& reason);
};

// The envelope as an XML document (UTF-8). Throws std::invalid_argument when
// a field holds a control character XML cannot carry (other than tab and
// line ends).
VEMO_EXPORT std::string encode(const Envelope& envelope);
// The same into `out` (cleared first, its storage reused).
VEMO_EXPORT void encode(const Envelope& envelope, std::string& out);

// Reads an envelope document. Throws ParseError.
VEMO_EXPORT Envelope parse(std::string_view xml);
// The same without the fast path for plain documents: what parse() must
// agree with, for the tests and the fuzzer that check it does.
VEMO_EXPORT Envelope parseFull(std::string_view xml);
// Both into `out`, whose storage is reused: what it held is replaced (and
// is unspecified after a ParseError).
VEMO_EXPORT void parse(std::string_view xml, Envelope& out);
VEMO_EXPORT void parseFull(std::string_view xml, Envelope& out);

// Whom to deliver to: intended-receiver when present, else to.
VEMO_EXPORT std::vector<core::AID> deliveryReceivers(const Envelope& envelope);

}  // namespace vemo::transport::envelope
