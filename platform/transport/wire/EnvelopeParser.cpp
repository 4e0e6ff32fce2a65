// Reading the XML envelope of a message between hosts (see Envelope.h).
#include <fmt/format.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>

#include "transport/wire/Envelope.h"
#include "transport/wire/EnvelopeOnePass.h"
#include "transport/wire/EnvelopeReading.h"
#include "transport/wire/EnvelopeTrees.h"
#include "transport/wire/PlainXml.h"

namespace vemo::transport::envelope {
namespace {

using core::AID;
using namespace trees;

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
  if (const std::optional<std::uint64_t> n = readCount(s)) return *n;
  if (s.empty()) fail(fmt::format("{} is empty", what));
  if (s.find_first_not_of("0123456789") != std::string_view::npos) {
    fail(fmt::format("{} '{}' is not a number", what, s));
  }
  fail(fmt::format("{} '{}' is too large", what, s));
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

// A quick look at the first child, the name as most write it, before the
// full comparison with a kept identifier. A miss only costs the identifier
// being built.
bool mayReadAs(const pugi::xml_node&, const AID&) noexcept { return true; }
bool mayReadAs(const PlainNode& node, const AID& aid) noexcept {
  const std::uint32_t first = node.element().firstChild;
  if (first == xml::kNoElement) return true;
  const PlainNode child{node.tree, first};
  return !is(child, "name") || sameText(child, aid.getName());
}

// The identifier in `node`: a kept one that it reads as (RecentAids), or
// one built from it, then kept unless it has resolvers.
template <typename Node>
AID readRecentAid(const Node& node) {
  RecentAids& recent = RecentAids::mine();
  if (const AID* kept =
          recent.find([&](const AID& aid) { return mayReadAs(node, aid) && readsAs(node, aid); })) {
    return *kept;
  }
  AID built = parseAid(node, 1);
  if (!built.empty() && built.getResolversArray().empty()) recent.keep(built);
  return built;
}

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
      out.push_back(readRecentAid(child));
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
  explicit Merger(Envelope& env) : env_(env) { clearForReuse(env_); }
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
      env_.from = readRecentAid(*aid);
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
  // Documents as this platform writes them are read in one pass; others in
  // their plainest form without the full parser's tree, whose storage is
  // kept per thread. Anything else goes to the full parser.
  if (readAsWritten(xml, out)) return;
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

}  // namespace vemo::transport::envelope
