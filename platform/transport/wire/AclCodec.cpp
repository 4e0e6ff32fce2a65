// Writing an ACL message in the string representation (see AclCodec.h).
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/wire/AclCodec.h"
#include "transport/wire/AclSyntax.h"

namespace vemo::transport::acl {

// Literals appended as views: their lengths known here, not searched for.
using namespace std::string_view_literals;
namespace {

using core::AID;
using lang::acl::ACLMessage;
using namespace syntax;

// ---- Encoding -------------------------------------------------------------

// A word the grammar allows and every peer reads back as the same text:
// printable ASCII, no parentheses, quotes or backslashes, and not starting
// with a character that would make it a number, a byte-length string or a
// parameter name.
bool isPlainWord(std::string_view v) noexcept {
  // An empty value has no bare form. It fails the number and date-time tests too, so appendValue
  // writes it as "".
  if (v.empty()) return false;
  const char first = v.front();
  if (isDigit(first) || first == '#' || first == '-' || first == '@' || first == ':') {
    return false;
  }
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '(' && c != ')' && c != '"' && c != '\\';
  });
}

// Returns the index of the first non-digit at or after `i`, or `i` itself when no digit stands
// there. It never passes the end of `v`, so callers can compare the result with a start plus a
// count.
std::size_t skipDigits(std::string_view v, std::size_t i) noexcept {
  while (i < v.size() && isDigit(v[i])) ++i;
  return i;
}

// [+-] digits [. digits] [(e|E) [+-] digits], with at least one mantissa digit.
bool isNumber(std::string_view v) noexcept {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  const std::size_t intStart = i;
  i = skipDigits(v, i);
  // Digits on both sides of the point are added up, so "5." and ".5" pass while "." and "+" alone
  // do not.
  std::size_t digits = i - intStart;
  if (i < v.size() && v[i] == '.') {
    const std::size_t fracStart = ++i;
    i = skipDigits(v, i);
    digits += i - fracStart;
  }
  if (digits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    const std::size_t expStart = i;
    i = skipDigits(v, i);
    // An exponent mark needs digits after it: "1e5" is a number, "1e" and "1e+" are not and end up
    // quoted.
    if (i == expStart) return false;
  }
  return i == v.size();
}

// [+-] YYYYMMDD T hhmmssmmm [type letter]
bool isDateTime(std::string_view v) noexcept {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  // Exactly eight digits: a shorter run stops before i + 8 and a longer one after it. Only the
  // shape is checked, so a month of 99 passes.
  if (skipDigits(v, i) != i + 8) return false;
  i += 8;
  if (i >= v.size() || v[i] != 'T') return false;
  ++i;
  if (skipDigits(v, i) != i + 9) return false;
  i += 9;
  if (i == v.size()) return true;
  const char t = v[i];
  return i + 1 == v.size() && ((t >= 'a' && t <= 'z') || (t >= 'A' && t <= 'Z'));
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view v) noexcept {
  std::size_t i = 0;
  while (i < v.size()) {
    const auto b0 = static_cast<unsigned char>(v[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they fall through to the
    // refusal below. That is why two-byte sequences need no minimum check later.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below indexes its
    // continuation bytes.
    if (v.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(v[i + k]);
      if ((b & 0xC0u) != 0x80u) return false;
      // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Checks that need the whole code point: E0 80 80 decodes to 0, below 0x800, so it is
    // overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// A quoted string carries the value when it is text: valid UTF-8 with no
// control characters other than tab and line ends.
bool isQuotable(std::string_view v) noexcept {
  const bool controls = std::any_of(v.begin(), v.end(), [](char c) {
    return isControl(c) && c != '\t' && c != '\n' && c != '\r';
  });
  return !controls && isValidUtf8(v);
}

void appendStringValue(std::string& out, std::string_view v) {
  if (isQuotable(v)) {
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet written
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '"' && v[i] != '\\') continue;
      out.append(v.data() + run, i - run);
      out += '\\';
      // The escaped character itself starts the next run, so it is copied after its backslash. For
      // a"b the runs are a and then "b, with the backslash between them.
      run = i;
    }
    out.append(v.data() + run, v.size() - run);
    out += '"';
  } else {
    // The count is in bytes and there is no closing quote: the parser takes exactly that many
    // bytes, so quotes, parentheses and control bytes inside need no escaping.
    fmt::format_to(std::back_inserter(out), "#{}\"", v.size());
    out += v;
  }
}

// isPlainWord refuses a leading digit or minus sign, so numbers and date-times need their own
// tests to go out bare.
void appendValue(std::string& out, std::string_view v) {
  if (isPlainWord(v) || isNumber(v) || isDateTime(v)) {
    out += v;
  } else {
    appendStringValue(out, v);
  }
}

// Calls itself for resolvers. Each generation adds two levels of parentheses, the sequence's and
// the identifier's, and both count towards parse()'s kMaxNesting.
void appendAid(std::string& out, const AID& aid) {
  out += "(agent-identifier :name "sv;
  appendValue(out, aid.getName());
  if (!aid.getAddressesArray().empty()) {
    out += " :addresses (sequence"sv;
    for (const auto& url : aid.getAddressesArray()) {
      out += ' ';
      appendValue(out, url);
    }
    out += ')';
  }
  if (!aid.getResolversArray().empty()) {
    out += " :resolvers (sequence"sv;
    for (const auto& r : aid.getResolversArray()) {
      out += ' ';
      appendAid(out, r);
    }
    out += ')';
  }
  out += ')';
}

void appendAidSet(std::string& out, std::string_view name, const std::vector<AID>& aids) {
  if (aids.empty()) return;
  fmt::format_to(std::back_inserter(out), " :{} (set", name);
  for (const auto& aid : aids) {
    out += ' ';
    appendAid(out, aid);
  }
  out += ')';
}

// An empty value is left out altogether, unlike an empty user-defined parameter, which encode()
// writes as "".
void appendParam(std::string& out, std::string_view name, const std::string& value) {
  if (value.empty()) return;
  fmt::format_to(std::back_inserter(out), " :{} ", name);
  appendValue(out, value);
}

bool isSendableKey(std::string_view key) noexcept {
  // A key that lookupParam knows would be read back as the standard field instead of a
  // user-defined parameter.
  return !key.empty() && std::all_of(key.begin(), key.end(), isBareChar) &&
         lookupParam(key) == Param::kOther;
}
}  // namespace

void writeForm(const AID& aid, std::string& out) {
  out.clear();
  const auto& addresses = aid.getAddressesArray();
  // A name such as 42 gets no form, although appendAid would write it bare, because isPlainWord
  // refuses it. The empty result is then ignored by KnownIdentifiers::addForm, and the parser
  // reads the identifier by its fields.
  if (!isPlainWord(aid.getName()) || !aid.getResolversArray().empty() ||
      !std::all_of(addresses.begin(), addresses.end(),
                   [](const std::string& a) { return isPlainWord(a); })) {
    return;
  }
  appendAid(out, aid);
}

// The base class is initialised first, so the message is formatted from `reason` before the string
// is moved into reason_.
ParseError::ParseError(std::string reason, std::size_t offset)
    : std::runtime_error(fmt::format("ACL parse error at byte {}: {}", offset, reason)),
      reason_(std::move(reason)),
      offset_(offset) {}

std::string encode(const ACLMessage& message) {
  std::string out;
  encode(message, out);
  return out;
}

void encode(const ACLMessage& message, std::string& out) {
  const std::string_view perf = ACLMessage::performativeName(message.getPerformative());
  if (perf.empty()) {
    throw std::invalid_argument(fmt::format(
        "cannot encode an ACL message with performative code {}", message.getPerformative()));
  }
  // Cleared only after the performative is known to be good, so that failure leaves `out` as it
  // was. A bad user-defined key throws later, with part of the message already in `out`.
  out.clear();
  out.reserve(256 + (message.hasContent() ? message.getContent().size() : 0));
  out += '(';
  out += perf;
  if (message.getSender() != AID{}) {
    out += " :sender "sv;
    appendAid(out, message.getSender());
  }
  appendAidSet(out, "receiver", message.getReceivers());
  appendAidSet(out, "reply-to", message.getReplyTo());
  if (message.hasContent()) {
    out += " :content "sv;
    // Content is written as a string even when it is a plain word or a number: hi becomes "hi".
    appendStringValue(out, message.getContent());
  }
  appendParam(out, "language", message.getLanguage());
  appendParam(out, "encoding", message.getEncoding());
  appendParam(out, "ontology", message.getOntology());
  appendParam(out, "protocol", message.getProtocol());
  appendParam(out, "conversation-id", message.getConversationId());
  appendParam(out, "reply-with", message.getReplyWith());
  appendParam(out, "in-reply-to", message.getInReplyTo());
  appendParam(out, "reply-by", message.getReplyBy());
  for (const auto& [key, value] : message.getAllUserDefinedParameters()) {
    if (!isSendableKey(key)) {
      throw std::invalid_argument(
          fmt::format("cannot encode user-defined ACL parameter key '{}'", key));
    }
    out += " :"sv;
    out += key;
    out += ' ';
    appendValue(out, value);
  }
  out += ')';
}

}  // namespace vemo::transport::acl
