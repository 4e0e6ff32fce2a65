// The XML envelope of a message between hosts (see Envelope.h).
#include "transport/wire/Envelope.h"

#include <fmt/format.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>

#include "transport/wire/EnvelopeTrees.h"
#include "transport/wire/PlainXml.h"

namespace vemo::transport::envelope {
namespace {

using core::AID;
using namespace trees;

// ---- Writing --------------------------------------------------------------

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
  std::size_t run = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (plain[static_cast<unsigned char>(c)]) continue;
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
//
// Two trees are read the same way: the full parser's, and the plain
// reader's (the fast path, for documents in their plainest form). Each
// offers the same few operations below; the envelope is built from either
// by the same templates.

[[noreturn]] void fail(const std::string& reason) { throw ParseError(reason); }

// The per-thread copy that documents are parsed in keeps at most this much
// between documents.
constexpr std::size_t kKeptScratchBytes = 64 * 1024;
// The same for the plain reader's tree, in elements.
constexpr std::size_t kKeptPlainElements = 4096;

// A value given as a `value` attribute or, failing that, as element text.
template <typename Node>
std::string attributeOrText(const Node& node, const char* name) {
  const auto a = attribute(node, name);
  return a ? std::string(trimmed(*a)) : text(node);
}

// The trimmed text into `out`, its storage reused where the tree has the
// text whole.
template <typename Node>
void assignText(std::string& out, const Node& node) {
  out = text(node);
}
void assignText(std::string& out, const PlainNode& node) {
  out.assign(trimmed(node.element().text));
}

template <typename Node>
void assignAttributeOrText(std::string& out, const Node& node, const char* name) {
  if (const auto a = attribute(node, name)) {
    out.assign(trimmed(*a));
  } else {
    assignText(out, node);
  }
}

std::uint64_t parseCount(std::string_view s, std::string_view what) {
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

template <typename Node>
AID parseAid(const Node& node, int depth) {
  if (depth > kMaxDepth) fail("agent-identifier nested too deep");
  AID aid;
  eachElement(node, [&](const Node& child) {
    if (is(child, "name")) {
      aid.setName(text(child));
    } else if (is(child, "addresses")) {
      eachElement(child, [&](const Node& url) {
        if (is(url, "url")) aid.addAddresses(attributeOrText(url, "href"));
      });
    } else if (is(child, "resolvers")) {
      eachElement(child, [&](const Node& r) {
        if (is(r, "agent-identifier")) aid.addResolvers(parseAid(r, depth + 1));
      });
    }
  });
  return aid;
}

// Whether `node`, an agent-identifier, reads as `aid` (as parseAid reads
// it), without building it.
template <typename Node>
bool readsAs(const Node& node, const AID& aid) {
  if (!aid.getResolversArray().empty()) return false;
  const std::vector<std::string>& addresses = aid.getAddressesArray();
  bool nameSame = aid.getName().empty();  // the last <name> counts
  bool rest = true;
  std::size_t k = 0;
  eachElement(node, [&](const Node& child) {
    if (is(child, "name")) {
      nameSame = sameText(child, aid.getName());
    } else if (is(child, "addresses")) {
      eachElement(child, [&](const Node& url) {
        if (!is(url, "url")) return;
        rest = rest && k < addresses.size() && sameAttributeOrText(url, "href", addresses[k]);
        ++k;
      });
    } else if (is(child, "resolvers")) {
      eachElement(child, [&](const Node& r) {
        if (is(r, "agent-identifier")) rest = false;
      });
    }
  });
  return nameSame && rest && k == addresses.size();
}

// The identifiers read lately on this thread. Most messages name the same
// few agents (a peer's senders, this platform's receivers): one that reads
// as a kept one is a copy of it, sharing its records (and the route the
// platform caches in them), instead of one built anew with its strings.
class RecentAids {
 public:
  static constexpr std::size_t kKept = 8;

  template <typename Node>
  AID read(const Node& node) {
    for (const AID& kept : kept_) {
      if (!kept.empty() && mayReadAs(node, kept) && readsAs(node, kept)) return kept;
    }
    AID built = parseAid(node, 1);
    if (!built.empty() && built.getResolversArray().empty()) {
      kept_[next_] = built;
      next_ = (next_ + 1) % kKept;
    }
    return built;
  }

 private:
  // A quick look at the first child, the name as most write it, before the
  // full comparison. A miss only costs the identifier being built.
  static bool mayReadAs(const pugi::xml_node&, const AID&) noexcept { return true; }
  static bool mayReadAs(const PlainNode& node, const AID& aid) noexcept {
    const std::uint32_t first = node.element().firstChild;
    if (first == xml::kNoElement) return true;
    const PlainNode child{node.tree, first};
    return !is(child, "name") || sameText(child, aid.getName());
  }

  std::array<AID, kKept> kept_{};
  std::size_t next_ = 0;
};
thread_local RecentAids recentAids;

// The identifiers in `node`, after `out`'s. One that reads as the one at
// its place in `same` (the intended receivers are most often the envelope's
// `to` again) is a copy of that one, sharing its records.
template <typename Node>
void appendAidsFrom(const Node& node, std::vector<AID>& out, const std::vector<AID>& same = {}) {
  std::size_t i = 0;
  eachElement(node, [&](const Node& child) {
    if (!is(child, "agent-identifier")) return;
    if (i < same.size() && readsAs(child, same[i])) {
      out.push_back(same[i]);
    } else {
      out.push_back(recentAids.read(child));
    }
    ++i;
  });
}

// Into `stamp`, its strings' storage reused.
template <typename Node>
void parseStamp(const Node& node, ReceivedStamp& stamp) {
  for (std::string* field : {&stamp.by, &stamp.from, &stamp.date, &stamp.id, &stamp.via}) {
    field->clear();
  }
  eachElement(node, [&](const Node& child) {
    if (is(child, "received-by")) {
      assignAttributeOrText(stamp.by, child, "value");
    } else if (is(child, "received-from")) {
      assignAttributeOrText(stamp.from, child, "value");
    } else if (is(child, "received-date")) {
      assignAttributeOrText(stamp.date, child, "value");
    } else if (is(child, "received-id")) {
      assignAttributeOrText(stamp.id, child, "value");
    } else if (is(child, "received-via")) {
      assignAttributeOrText(stamp.via, child, "value");
    }
  });
}

// Refuses DTDs and documents nested deeper than kMaxDepth. Iterative, so
// that a deep document cannot exhaust the stack. (The plain reader takes
// neither.)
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

// Merges params blocks into an envelope whose storage is reused: what it
// held is replaced, its strings and lists keeping their capacity.
class Merger {
 public:
  explicit Merger(Envelope& env) : env_(env) {
    env_.to.clear();
    env_.from.reset();
    env_.comments.clear();
    env_.aclRepresentation.clear();
    env_.payloadLength.reset();
    env_.payloadEncoding.clear();
    env_.date.clear();
    env_.encrypted.clear();
    env_.intendedReceiver.clear();
    env_.userDefined.clear();
  }
  template <typename Node>
  void apply(const Node& params);
  // The stamps past those read go.
  void finish() { env_.received.resize(stamps_); }

 private:
  Envelope& env_;
  std::size_t stamps_ = 0;  // of env_.received, those read so far
  std::unordered_map<std::string, std::size_t> userIndex_;
};

template <typename Node>
void Merger::apply(const Node& params) {
  bool sawTo = false;
  bool sawIntended = false;
  bool sawEncrypted = false;
  eachElement(params, [&](const Node& field) {
    if (is(field, "to")) {
      if (!std::exchange(sawTo, true)) env_.to.clear();
      appendAidsFrom(field, env_.to, env_.intendedReceiver);
    } else if (is(field, "from")) {
      std::optional<Node> aid;
      eachElement(field, [&](const Node& n) {
        if (!aid && is(n, "agent-identifier")) aid = n;
      });
      if (!aid) fail("from holds no agent-identifier");
      env_.from = recentAids.read(*aid);
    } else if (is(field, "comments")) {
      env_.comments = rawText(field);
    } else if (is(field, "acl-representation")) {
      assignText(env_.aclRepresentation, field);
    } else if (is(field, "payload-length")) {
      env_.payloadLength = parseCount(text(field), "payload-length");
    } else if (is(field, "payload-encoding")) {
      assignText(env_.payloadEncoding, field);
    } else if (is(field, "date")) {
      assignText(env_.date, field);
    } else if (is(field, "encrypted")) {
      if (!std::exchange(sawEncrypted, true)) env_.encrypted.clear();
      env_.encrypted.push_back(text(field));
    } else if (is(field, "intended-receiver")) {
      if (!std::exchange(sawIntended, true)) env_.intendedReceiver.clear();
      appendAidsFrom(field, env_.intendedReceiver, env_.to);
    } else if (is(field, "received")) {
      if (stamps_ == env_.received.size()) env_.received.emplace_back();
      parseStamp(field, env_.received[stamps_++]);
    } else if (is(field, "user-defined")) {
      const auto href = attribute(field, "href");
      std::string key(href ? *href : attribute(field, "name").value_or(std::string_view()));
      std::string value = rawText(field);
      auto [it, added] = userIndex_.try_emplace(key, env_.userDefined.size());
      if (added) {
        env_.userDefined.emplace_back(std::move(key), std::move(value));
      } else {
        env_.userDefined[it->second].second = std::move(value);
      }
    }
  });
}

// The envelope from its root element: every <params> merged in ascending
// index.
template <typename Node>
void fromRoot(const Node& root, Envelope& out) {
  if (!is(root, "envelope")) fail("the root element is not envelope");
  struct Indexed {
    std::uint64_t index;
    Node node;
  };
  boost::container::small_vector<Indexed, 4> params;
  eachElement(root, [&](const Node& n) {
    if (!is(n, "params")) return;
    const auto index = attribute(n, "index");
    if (!index) fail("params without an index");
    params.push_back({parseCount(trimmed(*index), "params index"), n});
  });
  if (params.empty()) fail("envelope holds no params");
  std::stable_sort(params.begin(), params.end(),
                   [](const Indexed& a, const Indexed& b) { return a.index < b.index; });
  Merger merger(out);
  for (const auto& p : params) merger.apply(p.node);
  merger.finish();
}

void checkSize(std::string_view xml) {
  if (xml.size() > kMaxEnvelopeBytes) {
    fail(
        fmt::format("document of {} bytes exceeds the limit of {}", xml.size(), kMaxEnvelopeBytes));
  }
}

}  // namespace

ParseError::ParseError(const std::string& reason) : std::runtime_error("envelope: " + reason) {}

std::string encode(const Envelope& env) {
  std::string out;
  encode(env, out);
  return out;
}

void encode(const Envelope& env, std::string& out) {
  out.clear();
  out.reserve(1024);
  out += "<?xml version=\"1.0\"?>\n<envelope><params index=\"1\">\n";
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
}

Envelope parse(std::string_view xml) {
  Envelope out;
  parse(xml, out);
  return out;
}

Envelope parseFull(std::string_view xml) {
  Envelope out;
  parseFull(xml, out);
  return out;
}

void parse(std::string_view xml, Envelope& out) {
  checkSize(xml);
  // Documents in their plainest form, as this platform writes them, are
  // read without the full parser's tree; the tree's storage is kept per
  // thread. Anything else goes to the full parser.
  thread_local xml::PlainTree tree;
  if (xml::readPlain(xml, kMaxDepth, tree)) {
    struct Release {
      ~Release() {
        if (tree.elements.capacity() > kKeptPlainElements) tree = xml::PlainTree();
      }
    } release;
    fromRoot(PlainNode{&tree, 0}, out);
    return;
  }
  parseFull(xml, out);
}

void parseFull(std::string_view xml, Envelope& out) {
  checkSize(xml);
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
  if (!root) fail("the root element is not envelope");
  fromRoot(root, out);
}

std::vector<AID> deliveryReceivers(const Envelope& envelope) {
  return envelope.intendedReceiver.empty() ? envelope.to : envelope.intendedReceiver;
}

}  // namespace vemo::transport::envelope
