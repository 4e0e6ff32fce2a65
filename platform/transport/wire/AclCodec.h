// The ACL string representation ("fipa.acl.rep.string.std"): the text form
// of a message that travels between platforms, e.g.
//
//   (inform :sender (agent-identifier :name alice@pa) :content "hi")
//
// encode() writes the plainest form; parse() accepts every reasonable one:
// keywords and performatives in any case, any white space, quoted strings
// with \" and \\ escapes, byte-length strings (#N"<N bytes>), words,
// numbers, date-times, and parenthesised expressions (kept as their text).
//
// Parameters parse() does not know ("X-..." or any other name) are kept as
// user-defined parameters, key as written, so that they are re-sent. A
// parameter given twice keeps its last value. Parameters inside an
// agent-identifier other than :name, :addresses and :resolvers are skipped
// (an AID has nowhere to keep them).
//
// For every message m that parse() returns, parse(encode(m)) == m.
//
// Stateless free functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vemo/export.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::transport::acl {

// The name of this representation in an envelope's acl-representation.
inline constexpr std::string_view kRepresentation = "fipa.acl.rep.string.std";

// Nesting of parentheses that parse() accepts, counting the message's own.
inline constexpr int kMaxNesting = 64;

// Distinct user-defined parameters that parse() accepts in one message.
inline constexpr std::size_t kMaxUserDefined = 512;

// Malformed message text. what() reads "ACL parse error at byte N: reason".
class VEMO_EXPORT ParseError : public std::runtime_error {
 public:
  ParseError(std::string reason, std::size_t offset);

  const std::string& reason() const noexcept { return reason_; }
  // Byte offset in the input where the fault was found.
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::string reason_;
  std::size_t offset_;
};

// The message as text. Throws std::invalid_argument when the message cannot
// be written: no known performative, or a user-defined key that is empty,
// holds white space, parentheses, quotes or control characters, or names a
// standard parameter.
VEMO_EXPORT std::string encode(const lang::acl::ACLMessage& message);

// Reads one message; only white space may follow it. Throws ParseError.
VEMO_EXPORT lang::acl::ACLMessage parse(std::string_view text);

}  // namespace vemo::transport::acl
