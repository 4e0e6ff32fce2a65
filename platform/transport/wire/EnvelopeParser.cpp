// Reading the XML envelope of a message between hosts (see Envelope.h).
#include <fmt/format.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <span>
#include <unordered_map>

#include "transport/wire/Envelope.h"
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

  // The identifier named `name` at `addresses`, as read without a tree:
  // the kept one equal to it, or a new one.
  AID read(std::string_view name, std::span<const std::string_view> addresses) {
    for (const AID& kept : kept_) {
      if (!kept.empty() && equals(kept, name, addresses)) return kept;
    }
    AID built;
    built.setName(std::string(name));
    for (const std::string_view a : addresses) built.addAddresses(std::string(a));
    if (!built.empty()) {
      kept_[next_] = built;
      next_ = (next_ + 1) % kKept;
    }
    return built;
  }

  // Whether `aid` is the identifier named `name` at `addresses`, without
  // resolvers.
  static bool equals(const AID& aid, std::string_view name,
                     std::span<const std::string_view> addresses) noexcept {
    const std::vector<std::string>& own = aid.getAddressesArray();
    if (aid.getName() != name || own.size() != addresses.size() ||
        !aid.getResolversArray().empty()) {
      return false;
    }
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (own[i] != addresses[i]) return false;
    }
    return true;
  }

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

// Empties every field but the received stamps (which the reader overwrites
// in place and trims), keeping the strings' and lists' capacity.
void clearForReuse(Envelope& env) noexcept {
  env.to.clear();
  env.from.reset();
  env.comments.clear();
  env.aclRepresentation.clear();
  env.payloadLength.reset();
  env.payloadEncoding.clear();
  env.date.clear();
  env.encrypted.clear();
  env.intendedReceiver.clear();
  env.userDefined.clear();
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

// ---- As this platform writes it -------------------------------------------
//
// An envelope as encode() writes it, byte for byte in its layout (the tags
// in its order, its line ends, no resolvers), is read straight into the
// envelope in one pass: each tag compared whole, each text found by its
// '<' as its bytes are checked. What it reads is what fromRoot reads of the
// plain tree of the same document. Anything else, and anything fromRoot
// would refuse, it declines, and the document is read again by the tree:
// errors and unusual documents are never decided here.
class AsWritten {
 public:
  AsWritten(std::string_view xml, Envelope& env) noexcept : doc_(xml), env_(env) {}

  bool read() {
    // Every byte is in a tag taken whole, a text or attribute value read
    // by plainUntil, or the white space at the end: all plain, as the plain
    // reader takes them.
    if (!take("<?xml version=\"1.0\"?>\n<envelope><params index=\"1\">\n")) return false;
    clearForReuse(env_);
    std::string_view text;
    // appendAidsFrom: the intended receivers, not read yet, are none.
    if (take("<to>") && !(aids(env_.to, {}) && take("</to>\n"))) return false;
    if (take("<from><agent-identifier>")) {
      if (!aid() || !take("</from>\n")) return false;
      env_.from = recentAids.read(name_, addresses());
    }
    if (take("<comments>")) {
      if (!until(text) || !take("</comments>\n")) return false;
      env_.comments.assign(text);
    }
    if (!field("<acl-representation>", "</acl-representation>\n", env_.aclRepresentation)) {
      return false;
    }
    if (take("<payload-length>")) {
      std::uint64_t n = 0;
      if (!until(text) || !count(trimmed(text), n) || !take("</payload-length>\n")) return false;
      env_.payloadLength = n;
    }
    if (!field("<payload-encoding>", "</payload-encoding>\n", env_.payloadEncoding) ||
        !field("<date>", "</date>\n", env_.date)) {
      return false;
    }
    while (take("<encrypted>")) {
      if (!until(text) || !take("</encrypted>\n")) return false;
      env_.encrypted.emplace_back(trimmed(text));
    }
    if (take("<intended-receiver>") &&
        !(aids(env_.intendedReceiver, env_.to) && take("</intended-receiver>\n"))) {
      return false;
    }
    std::size_t stamps = 0;
    while (take("<received>")) {
      if (stamps == env_.received.size()) env_.received.emplace_back();
      if (!stamp(env_.received[stamps++])) return false;
    }
    env_.received.resize(stamps);
    while (take("<user-defined href=\"")) {
      std::string_view key;
      if (!attributeValue(key) || !take(">") || !until(text) || !take("</user-defined>\n")) {
        return false;
      }
      if (!userDefined(key, text)) return false;
    }
    if (!take("</params></envelope>")) return false;
    while (at_ < doc_.size() && (doc_[at_] == ' ' || doc_[at_] == '\t' || doc_[at_] == '\n')) {
      ++at_;
    }
    return at_ == doc_.size();
  }

 private:
  // User-defined entries merged here by a search of those before; more go
  // to the tree's reading, which keeps an index.
  static constexpr std::size_t kMaxUserDefined = 16;

  // Takes `literal` when the document goes on with it. Its length known
  // where it is called, the comparison is a few loads, not a call.
  template <std::size_t N>
  bool take(const char (&literal)[N]) noexcept {
    return take(literal, N - 1);
  }
  [[gnu::always_inline]] bool take(const char* literal, std::size_t n) noexcept {
    if (doc_.size() - at_ < n || std::memcmp(doc_.data() + at_, literal, n) != 0) return false;
    at_ += n;
    return true;
  }

  // The text up to the next '<', its bytes plain (so no reference in it).
  bool until(std::string_view& text) noexcept {
    const std::size_t lt = xml::plainUntil(doc_, at_, '<', '&');
    if (lt == std::string_view::npos) return false;
    text = doc_.substr(at_, lt - at_);
    at_ = lt;
    return true;
  }

  // An attribute value up to its closing quote, taken too; its bytes
  // plain and, as the plain reader takes them, none a '<'.
  bool attributeValue(std::string_view& value) noexcept {
    const std::size_t quote = xml::plainUntil(doc_, at_, '"', '<');
    if (quote == std::string_view::npos) return false;
    value = doc_.substr(at_, quote - at_);
    at_ = quote + 1;
    return true;
  }

  // An optional element of trimmed text.
  template <std::size_t N, std::size_t M>
  bool field(const char (&open)[N], const char (&close)[M], std::string& into) {
    if (!take(open)) return true;
    std::string_view text;
    if (!until(text) || !take(close)) return false;
    into.assign(trimmed(text));
    return true;
  }

  // parseCount without its errors.
  static bool count(std::string_view s, std::uint64_t& n) noexcept {
    if (s.empty()) return false;
    n = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return false;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (n > (UINT64_MAX - digit) / 10) return false;
      n = n * 10 + digit;
    }
    return true;
  }

  std::span<const std::string_view> addresses() const noexcept {
    return {addresses_.data(), addresses_.size()};
  }

  // The rest of an agent-identifier after its start tag, as appendAid
  // writes it: its name, then its addresses when it has any, into `name_`
  // and `addresses_`.
  bool aid() {
    addresses_.clear();
    if (!take("<name>") || !until(name_) || !take("</name>")) return false;
    name_ = trimmed(name_);
    if (take("<addresses>")) {
      std::string_view url;
      while (take("<url>")) {
        if (!until(url) || !take("</url>")) return false;
        addresses_.push_back(trimmed(url));
      }
      if (!take("</addresses>")) return false;
    }
    return take("</agent-identifier>");
  }

  // appendAidsFrom, for one or more identifiers.
  bool aids(std::vector<AID>& out, const std::vector<AID>& same) {
    std::size_t i = 0;
    while (take("<agent-identifier>")) {
      if (!aid()) return false;
      if (i < same.size() && RecentAids::equals(same[i], name_, addresses())) {
        out.push_back(same[i]);
      } else {
        out.push_back(recentAids.read(name_, addresses()));
      }
      ++i;
    }
    return i > 0;
  }

  // parseStamp, after the stamp's start tag.
  bool stamp(ReceivedStamp& stamp) {
    for (std::string* f : {&stamp.by, &stamp.from, &stamp.date, &stamp.id, &stamp.via}) f->clear();
    std::string_view value;
    if (!take("<received-by value=\"") || !attributeValue(value) || !take("/>")) return false;
    stamp.by.assign(trimmed(value));
    const std::pair<std::string_view, std::string*> optional[] = {
        {"<received-from value=\"", &stamp.from},
        {"<received-date value=\"", &stamp.date},
        {"<received-id value=\"", &stamp.id},
        {"<received-via value=\"", &stamp.via},
    };
    for (const auto& [open, into] : optional) {
      if (!take(open.data(), open.size())) continue;
      if (!attributeValue(value) || !take("/>")) return false;
      into->assign(trimmed(value));
    }
    return take("</received>\n");
  }

  // Merger's user-defined entries: a key given again takes the later value.
  bool userDefined(std::string_view key, std::string_view value) {
    for (auto& [k, v] : env_.userDefined) {
      if (k == key) {
        v.assign(value);
        return true;
      }
    }
    if (env_.userDefined.size() == kMaxUserDefined) return false;
    env_.userDefined.emplace_back(key, value);
    return true;
  }

  std::string_view doc_;
  std::size_t at_ = 0;
  Envelope& env_;
  // The identifier read last, as views of the document.
  std::string_view name_;
  boost::container::small_vector<std::string_view, 4> addresses_;
};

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
  if (AsWritten(xml, out).read()) return;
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
