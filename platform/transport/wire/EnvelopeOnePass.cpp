// Reading an envelope written exactly as this platform writes it, in one
// pass (see EnvelopeOnePass.h).
#include "transport/wire/EnvelopeOnePass.h"

#include <boost/container/small_vector.hpp>

#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transport/wire/EnvelopeReading.h"
#include "transport/wire/EnvelopeTrees.h"
#include "transport/wire/PlainXml.h"

namespace vemo::transport::envelope {
namespace {

using core::AID;
using trees::trimmed;

// An envelope as encode() writes it, byte for byte in its layout (the tags
// in its order, its line ends, no resolvers), is read straight into the
// envelope in one pass: each tag compared whole, each text found by its
// '<' as its bytes are checked. What it reads is what the tree reader
// (EnvelopeParser.cpp) reads of the same document. Anything else, and
// anything the tree reader would refuse, it declines, and the document is
// read again by the tree: errors and unusual documents are never decided
// here.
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
    // As the tree reader: the intended receivers, not read yet, are none.
    if (take("<to>") && !(aids(env_.to, {}) && take("</to>\n"))) return false;
    if (take("<from><agent-identifier>")) {
      if (const AID* kept = written()) {
        env_.from = *kept;
      } else {
        if (!aid()) return false;
        env_.from = RecentAids::mine().read(name_, addresses());
      }
      if (!take("</from>\n")) return false;
    }
    if (take("<comments>")) {
      if (!until(text) || !take("</comments>\n")) return false;
      env_.comments.assign(text);
    }
    if (!field("<acl-representation>", "</acl-representation>\n", env_.aclRepresentation)) {
      return false;
    }
    if (take("<payload-length>")) {
      if (!until(text)) return false;
      env_.payloadLength = readCount(trimmed(text));
      if (!env_.payloadLength || !take("</payload-length>\n")) return false;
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

  std::span<const std::string_view> addresses() const noexcept {
    return {addresses_.data(), addresses_.size()};
  }

  // The rest of an agent-identifier after its start tag when it is a kept
  // one's as encode() writes it: that one, taken whole, which reading it
  // would give. Null, nothing taken, when it is not.
  const AID* written() noexcept {
    std::size_t length = 0;
    const AID* kept = RecentAids::mine().findWritten(doc_.substr(at_), length);
    if (kept != nullptr) at_ += length;
    return kept;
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

  // One or more identifiers, as the tree reader takes them: one equal to
  // the one at its place in `same` is a copy of that one.
  bool aids(std::vector<AID>& out, const std::vector<AID>& same) {
    std::size_t i = 0;
    while (take("<agent-identifier>")) {
      if (const AID* kept = written()) {
        out.push_back(i < same.size() && same[i] == *kept ? same[i] : *kept);
      } else {
        if (!aid()) return false;
        if (i < same.size() && RecentAids::equals(same[i], name_, addresses())) {
          out.push_back(same[i]);
        } else {
          out.push_back(RecentAids::mine().read(name_, addresses()));
        }
      }
      ++i;
    }
    return i > 0;
  }

  // A received stamp, after its start tag, its strings' storage reused.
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

  // User-defined entries as the tree reader merges them: a key given again
  // takes the later value.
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

}  // namespace

bool readAsWritten(std::string_view xml, Envelope& out) { return AsWritten(xml, out).read(); }

}  // namespace vemo::transport::envelope
