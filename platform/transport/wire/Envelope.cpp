// Writing the XML envelope of a message between hosts (see Envelope.h).
#include <fmt/format.h>

#include <array>
#include <string>

#include "transport/wire/Envelope.h"

namespace vemo::transport::envelope {

// Literals appended as views: their lengths known here, not searched for.
using namespace std::string_view_literals;
namespace {

using core::AID;

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative and
// pass for a control. 0x7F and above are not refused.
constexpr bool isXmlForbiddenControl(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// The bytes appendEscaped() writes as they are, in text and in attributes.
struct PlainXmlBytes {
  std::array<bool, 256> text{};
  std::array<bool, 256> attribute{};
  constexpr PlainXmlBytes() {
    for (unsigned u = 0; u < 256; ++u) {
      const char c = static_cast<char>(u);
      // Forbidden controls count as not plain, so that appendEscaped() stops at them and throws
      // instead of copying them through.
      const bool plain = !isXmlForbiddenControl(c) && c != '&' && c != '<' && c != '>' && c != '\r';
      text[u] = plain;
      attribute[u] = plain && c != '"' && c != '\n' && c != '\t';
    }
  }
};
constexpr PlainXmlBytes kPlainXml;

// Escapes markup characters. Carriage returns (and, in attributes, tabs and
// line feeds) become character references so that line-end and attribute
// normalisation on the reading side leave them intact. Runs of plain bytes
// are copied whole.
void appendEscaped(std::string& out, std::string_view v, bool attribute) {
  const auto& plain = attribute ? kPlainXml.attribute : kPlainXml.text;
  // Start of the plain bytes not yet copied. For "a<b" the loop stops at 1, appends "a", sets run
  // to 2 and writes the reference; the append after the loop adds "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (plain[static_cast<unsigned char>(c)]) continue;
    out.append(v.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '&':
        out += "&amp;"sv;
        break;
      case '<':
        out += "&lt;"sv;
        break;
      case '>':
        out += "&gt;"sv;
        break;
      case '"':
        out += "&quot;"sv;
        break;
      case '\r':
        out += "&#13;"sv;
        break;
      case '\n':
        out += "&#10;"sv;
        break;
      case '\t':
        out += "&#9;"sv;
        break;
      // Only forbidden controls get here, since each other byte the tables exclude has a case
      // above. A byte newly excluded there needs its own case, or it will throw. By then `out`
      // already holds part of the document.
      default:
        throw std::invalid_argument(fmt::format("envelope field holds control character 0x{:02x}",
                                                static_cast<unsigned char>(c)));
    }
  }
  out.append(v.data() + run, v.size() - run);
}

// The tag goes out unescaped, so it must be a valid element name; the callers here pass literals.
void appendTag(std::string& out, std::string_view tag, bool closing) {
  out += closing ? "</"sv : "<"sv;
  out += tag;
  out += '>';
}

void appendElement(std::string& out, std::string_view tag, std::string_view text) {
  appendTag(out, tag, false);
  appendEscaped(out, text, false);
  appendTag(out, tag, true);
}

// An empty field is left out altogether, so a reader can't tell empty from absent.
void appendOptional(std::string& out, std::string_view tag, std::string_view text) {
  if (text.empty()) return;
  appendElement(out, tag, text);
  out += '\n';
}

// Resolvers are identifiers themselves and are written by recursion, so the XML nests as deeply as
// they do. The one-pass reader takes names and addresses in this layout but declines resolvers.
void appendAid(std::string& out, const AID& aid) {
  out += "<agent-identifier>"sv;
  appendElement(out, "name", aid.getName());
  if (!aid.getAddressesArray().empty()) {
    out += "<addresses>"sv;
    for (const auto& url : aid.getAddressesArray()) appendElement(out, "url", url);
    out += "</addresses>"sv;
  }
  if (!aid.getResolversArray().empty()) {
    out += "<resolvers>"sv;
    for (const auto& r : aid.getResolversArray()) appendAid(out, r);
    out += "</resolvers>"sv;
  }
  out += "</agent-identifier>"sv;
}

// Writes nothing for an empty list: the one-pass reader declines a list element with no identifier
// in it.
void appendAids(std::string& out, std::string_view tag, const std::vector<AID>& aids) {
  if (aids.empty()) return;
  appendTag(out, tag, false);
  for (const auto& aid : aids) appendAid(out, aid);
  appendTag(out, tag, true);
  out += '\n';
}

// `always` keeps an element whose value is empty. It is set for received-by, which the one-pass
// reader requires first in every stamp.
void appendStampField(std::string& out, std::string_view tag, std::string_view value, bool always) {
  if (value.empty() && !always) return;
  out += '<';
  out += tag;
  out += " value=\""sv;
  appendEscaped(out, value, true);
  out += "\"/>"sv;
}

}  // namespace

std::string encode(const Envelope& env) {
  std::string out;
  encode(env, out);
  return out;
}

// Element order and line feeds are matched byte for byte by AsWritten in EnvelopeOnePass.cpp. A
// change to the layout here alone makes that reader decline the document, leaving it to the slower
// tree reader. `out` must not be a string inside `env`, as it is cleared before the fields are
// read.
void encode(const Envelope& env, std::string& out) {
  out.clear();
  out.reserve(1024);
  out += "<?xml version=\"1.0\"?>\n<envelope><params index=\"1\">\n"sv;
  appendAids(out, "to", env.to);
  if (env.from) {
    out += "<from>"sv;
    appendAid(out, *env.from);
    out += "</from>\n"sv;
  }
  appendOptional(out, "comments", env.comments);
  appendOptional(out, "acl-representation", env.aclRepresentation);
  // Tests for presence, not value: a length of 0 is still written.
  if (env.payloadLength) {
    fmt::format_to(std::back_inserter(out), "<payload-length>{}</payload-length>\n",
                   *env.payloadLength);
  }
  appendOptional(out, "payload-encoding", env.payloadEncoding);
  appendOptional(out, "date", env.date);
  // Unlike the optional fields, an empty entry still gets its element, so the number of entries is
  // kept.
  for (const auto& e : env.encrypted) {
    appendElement(out, "encrypted", e);
    out += '\n';
  }
  appendAids(out, "intended-receiver", env.intendedReceiver);
  for (const auto& stamp : env.received) {
    out += "<received>"sv;
    appendStampField(out, "received-by", stamp.by, true);
    appendStampField(out, "received-from", stamp.from, false);
    appendStampField(out, "received-date", stamp.date, false);
    appendStampField(out, "received-id", stamp.id, false);
    appendStampField(out, "received-via", stamp.via, false);
    out += "</received>\n"sv;
  }
  // The key is escaped as an attribute, the value as text: a line feed becomes a reference in the
  // key but stays as it is in the value. Repeated keys are all written, and the reader keeps the
  // last value.
  for (const auto& [key, value] : env.userDefined) {
    out += "<user-defined href=\""sv;
    appendEscaped(out, key, true);
    out += "\">"sv;
    appendEscaped(out, value, false);
    out += "</user-defined>\n"sv;
  }
  out += "</params></envelope>\n"sv;
}

// Returns a copy of one list, never a mix of both; it is empty when both are.
std::vector<AID> deliveryReceivers(const Envelope& envelope) {
  return envelope.intendedReceiver.empty() ? envelope.to : envelope.intendedReceiver;
}

}  // namespace vemo::transport::envelope
