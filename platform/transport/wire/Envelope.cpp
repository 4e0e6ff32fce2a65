// The XML envelope of a message between hosts (see Envelope.h).
#include "transport/wire/Envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <pugixml.hpp>
#include <unordered_map>

#include "values/Ascii.h"

namespace vemo::transport::envelope {
namespace {

using core::AID;

// ---- Writing --------------------------------------------------------------

bool isXmlForbiddenControl(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// The bytes appendEscaped() writes as they are.
bool isPlainXmlByte(char c, bool attribute) noexcept {
  switch (c) {
    case '&':
    case '<':
    case '>':
    case '\r':
      return false;
    case '"':
    case '\n':
    case '\t':
      return !attribute;
    default:
      return !isXmlForbiddenControl(c);
  }
}

// Escapes markup characters. Carriage returns (and, in attributes, tabs and
// line feeds) become character references so that line-end and attribute
// normalisation on the reading side leave them intact. Runs of plain bytes
// are copied whole.
void appendEscaped(std::string& out, std::string_view v, bool attribute) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (isPlainXmlByte(c, attribute)) continue;
    out.append(v.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        throw std::invalid_argument(fmt::format("envelope field holds control character 0x{:02x}",
                                                static_cast<unsigned char>(c)));
    }
  }
  out.append(v.data() + run, v.size() - run);
}

void appendTag(std::string& out, std::string_view tag, bool closing) {
  out += closing ? "</" : "<";
  out += tag;
  out += '>';
}

void appendElement(std::string& out, std::string_view tag, std::string_view text) {
  appendTag(out, tag, false);
  appendEscaped(out, text, false);
  appendTag(out, tag, true);
}

void appendOptional(std::string& out, std::string_view tag, std::string_view text) {
  if (text.empty()) return;
  appendElement(out, tag, text);
  out += '\n';
}

void appendAid(std::string& out, const AID& aid) {
  out += "<agent-identifier>";
  appendElement(out, "name", aid.getName());
  if (!aid.getAddressesArray().empty()) {
    out += "<addresses>";
    for (const auto& url : aid.getAddressesArray()) appendElement(out, "url", url);
    out += "</addresses>";
  }
  if (!aid.getResolversArray().empty()) {
    out += "<resolvers>";
    for (const auto& r : aid.getResolversArray()) appendAid(out, r);
    out += "</resolvers>";
  }
  out += "</agent-identifier>";
}

void appendAids(std::string& out, std::string_view tag, const std::vector<AID>& aids) {
  if (aids.empty()) return;
  appendTag(out, tag, false);
  for (const auto& aid : aids) appendAid(out, aid);
  appendTag(out, tag, true);
  out += '\n';
}

void appendStampField(std::string& out, std::string_view tag, std::string_view value, bool always) {
  if (value.empty() && !always) return;
  out += '<';
  out += tag;
  out += " value=\"";
  appendEscaped(out, value, true);
  out += "\"/>";
}

// ---- Reading --------------------------------------------------------------

[[noreturn]] void fail(const std::string& reason) { throw ParseError(reason); }

// The per-thread copy that documents are parsed in keeps at most this much
// between documents.
constexpr std::size_t kKeptScratchBytes = 64 * 1024;

// Element names compare without regard to case, for lenience.
bool is(const pugi::xml_node& node, std::string_view name) noexcept {
  return ascii::equalsIgnoreCase(node.name(), name);
}

// The text of an element: its character data and CDATA children joined.
std::string rawText(const pugi::xml_node& node) {
  std::string out;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    }
  }
  return out;
}

constexpr std::string_view kSpace = " \t\r\n";

std::string_view trimmed(std::string_view s) noexcept {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string trim(const std::string& s) { return std::string(trimmed(s)); }

// Trimmed element text; an element of one text node (the usual case) is
// read without building the joined text first.
std::string text(const pugi::xml_node& node) {
  const char* only = "";
  int texts = 0;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      if (++texts > 1) return trim(rawText(node));
      only = child.value();
    }
  }
  return std::string(trimmed(only));
}

// A value given as a `value` attribute or, failing that, as element text.
std::string attributeOrText(const pugi::xml_node& node, const char* attribute) {
  const pugi::xml_attribute a = node.attribute(attribute);
  return a ? std::string(trimmed(a.value())) : text(node);
}

std::uint64_t parseCount(const std::string& s, std::string_view what) {
  if (s.empty()) fail(fmt::format("{} is empty", what));
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') fail(fmt::format("{} '{}' is not a number", what, s));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) fail(fmt::format("{} '{}' is too large", what, s));
    n = n * 10 + digit;
  }
  return n;
}

AID parseAid(const pugi::xml_node& node, int depth) {
  if (depth > kMaxDepth) fail("agent-identifier nested too deep");
  AID aid;
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (is(child, "name")) {
      aid.setName(text(child));
    } else if (is(child, "addresses")) {
      for (const auto& url : child.children()) {
        if (url.type() == pugi::node_element && is(url, "url")) {
          aid.addAddresses(attributeOrText(url, "href"));
        }
      }
    } else if (is(child, "resolvers")) {
      for (const auto& r : child.children()) {
        if (r.type() == pugi::node_element && is(r, "agent-identifier")) {
          aid.addResolvers(parseAid(r, depth + 1));
        }
      }
    }
  }
  return aid;
}

void appendAidsFrom(const pugi::xml_node& node, std::vector<AID>& out) {
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element && is(child, "agent-identifier")) {
      out.push_back(parseAid(child, 1));
    }
  }
}

ReceivedStamp parseStamp(const pugi::xml_node& node) {
  ReceivedStamp stamp;
  for (const auto& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (is(child, "received-by")) {
      stamp.by = attributeOrText(child, "value");
    } else if (is(child, "received-from")) {
      stamp.from = attributeOrText(child, "value");
    } else if (is(child, "received-date")) {
      stamp.date = attributeOrText(child, "value");
    } else if (is(child, "received-id")) {
      stamp.id = attributeOrText(child, "value");
    } else if (is(child, "received-via")) {
      stamp.via = attributeOrText(child, "value");
    }
  }
  return stamp;
}

// Refuses DTDs and documents nested deeper than kMaxDepth. Iterative, so
// that a deep document cannot exhaust the stack.
void checkTree(const pugi::xml_document& doc) {
  pugi::xml_node node = doc.first_child();
  int depth = 1;
  while (node) {
    if (node.type() == pugi::node_doctype) fail("document type declarations are refused");
    if (depth > kMaxDepth) fail(fmt::format("document nested deeper than {}", kMaxDepth));
    if (node.first_child()) {
      node = node.first_child();
      ++depth;
      continue;
    }
    while (node && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node) node = node.next_sibling();
  }
}

class Merger {
 public:
  void apply(const pugi::xml_node& params);
  Envelope take() { return std::move(env_); }

 private:
  Envelope env_;
  std::unordered_map<std::string, std::size_t> userIndex_;
};

void Merger::apply(const pugi::xml_node& params) {
  bool sawTo = false;
  bool sawIntended = false;
  bool sawEncrypted = false;
  for (const auto& field : params.children()) {
    if (field.type() != pugi::node_element) continue;
    if (is(field, "to")) {
      if (!std::exchange(sawTo, true)) env_.to.clear();
      appendAidsFrom(field, env_.to);
    } else if (is(field, "from")) {
      const pugi::xml_node aid =
          field.find_child([](const pugi::xml_node& n) { return is(n, "agent-identifier"); });
      if (!aid) fail("from holds no agent-identifier");
      env_.from = parseAid(aid, 1);
    } else if (is(field, "comments")) {
      env_.comments = rawText(field);
    } else if (is(field, "acl-representation")) {
      env_.aclRepresentation = text(field);
    } else if (is(field, "payload-length")) {
      env_.payloadLength = parseCount(text(field), "payload-length");
    } else if (is(field, "payload-encoding")) {
      env_.payloadEncoding = text(field);
    } else if (is(field, "date")) {
      env_.date = text(field);
    } else if (is(field, "encrypted")) {
      if (!std::exchange(sawEncrypted, true)) env_.encrypted.clear();
      env_.encrypted.push_back(text(field));
    } else if (is(field, "intended-receiver")) {
      if (!std::exchange(sawIntended, true)) env_.intendedReceiver.clear();
      appendAidsFrom(field, env_.intendedReceiver);
    } else if (is(field, "received")) {
      env_.received.push_back(parseStamp(field));
    } else if (is(field, "user-defined")) {
      const pugi::xml_attribute href = field.attribute("href");
      std::string key = href ? href.value() : field.attribute("name").value();
      std::string value = rawText(field);
      auto [it, added] = userIndex_.try_emplace(key, env_.userDefined.size());
      if (added) {
        env_.userDefined.emplace_back(std::move(key), std::move(value));
      } else {
        env_.userDefined[it->second].second = std::move(value);
      }
    }
  }
}

}  // namespace

ParseError::ParseError(const std::string& reason) : std::runtime_error("envelope: " + reason) {}

std::string encode(const Envelope& env) {
  std::string out = "<?xml version=\"1.0\"?>\n<envelope><params index=\"1\">\n";
  appendAids(out, "to", env.to);
  if (env.from) {
    out += "<from>";
    appendAid(out, *env.from);
    out += "</from>\n";
  }
  appendOptional(out, "comments", env.comments);
  appendOptional(out, "acl-representation", env.aclRepresentation);
  if (env.payloadLength) {
    fmt::format_to(std::back_inserter(out), "<payload-length>{}</payload-length>\n",
                   *env.payloadLength);
  }
  appendOptional(out, "payload-encoding", env.payloadEncoding);
  appendOptional(out, "date", env.date);
  for (const auto& e : env.encrypted) {
    appendElement(out, "encrypted", e);
    out += '\n';
  }
  appendAids(out, "intended-receiver", env.intendedReceiver);
  for (const auto& stamp : env.received) {
    out += "<received>";
    appendStampField(out, "received-by", stamp.by, true);
    appendStampField(out, "received-from", stamp.from, false);
    appendStampField(out, "received-date", stamp.date, false);
    appendStampField(out, "received-id", stamp.id, false);
    appendStampField(out, "received-via", stamp.via, false);
    out += "</received>\n";
  }
  for (const auto& [key, value] : env.userDefined) {
    out += "<user-defined href=\"";
    appendEscaped(out, key, true);
    out += "\">";
    appendEscaped(out, value, false);
    out += "</user-defined>\n";
  }
  out += "</params></envelope>\n";
  return out;
}

Envelope parse(std::string_view xml) {
  if (xml.size() > kMaxEnvelopeBytes) {
    fail(
        fmt::format("document of {} bytes exceeds the limit of {}", xml.size(), kMaxEnvelopeBytes));
  }
  // No parse_pi/parse_comments: skipped. parse_doctype so that checkTree
  // sees (and refuses) any DTD; pugixml never expands declared entities.
  constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                pugi::parse_doctype | pugi::parse_ws_pcdata_single;
  // Parsed in place in a copy kept per thread, so that no buffer is
  // allocated per document.
  thread_local std::string scratch;
  scratch.assign(xml);
  struct Release {
    ~Release() {
      if (scratch.capacity() > kKeptScratchBytes) std::string().swap(scratch);
    }
  } release;
  pugi::xml_document doc;
  const pugi::xml_parse_result result =
      doc.load_buffer_inplace(scratch.data(), scratch.size(), kOptions, pugi::encoding_auto);
  if (!result) {
    fail(fmt::format("malformed XML at byte {}: {}", result.offset, result.description()));
  }
  checkTree(doc);

  pugi::xml_node root;
  for (const auto& n : doc.children()) {
    if (n.type() != pugi::node_element) continue;
    if (root) fail("more than one root element");
    root = n;
  }
  if (!root || !is(root, "envelope")) fail("the root element is not envelope");

  struct Indexed {
    std::uint64_t index;
    pugi::xml_node node;
  };
  std::vector<Indexed> params;
  for (const auto& n : root.children()) {
    if (n.type() != pugi::node_element || !is(n, "params")) continue;
    const pugi::xml_attribute index = n.attribute("index");
    if (!index) fail("params without an index");
    params.push_back({parseCount(trim(index.value()), "params index"), n});
  }
  if (params.empty()) fail("envelope holds no params");
  std::stable_sort(params.begin(), params.end(),
                   [](const Indexed& a, const Indexed& b) { return a.index < b.index; });

  Merger merger;
  for (const auto& p : params) merger.apply(p.node);
  return merger.take();
}

std::vector<AID> deliveryReceivers(const Envelope& envelope) {
  return envelope.intendedReceiver.empty() ? envelope.to : envelope.intendedReceiver;
}

}  // namespace vemo::transport::envelope
