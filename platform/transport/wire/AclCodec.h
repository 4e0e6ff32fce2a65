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
// Stateless free functions and a value type; safe to call from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
// The same into `out` (cleared first, its storage reused).
VEMO_EXPORT void encode(const lang::acl::ACLMessage& message, std::string& out);

// Identifiers the text is likely to name again (its envelope's): parse()
// takes a copy of an equal one from here instead of building its own, so
// that the two share their records and the copy allocates nothing. Views
// of the lists added, which must outlive the parse; only the first few of
// each are looked at, so that a message naming thousands costs no more
// than a search of a few per identifier.
class KnownIdentifiers {
 public:
  static constexpr std::size_t kLookedAtPerList = 8;

  void add(std::span<const core::AID> aids) noexcept {
    if (count_ < lists_.size() && !aids.empty()) {
      lists_[count_++] = aids.first(std::min(aids.size(), kLookedAtPerList));
    }
  }
  // `aid` (which must outlive the parse) with `form`, the text that
  // writeForm() gives for it: where the text to parse holds exactly that
  // form, parse() takes a copy of `aid` without reading the identifier
  // field by field. At most four; an empty form is not added.
  void addForm(const core::AID& aid, std::string_view form) noexcept {
    if (forms_ < formAids_.size() && !form.empty()) {
      formAids_[forms_] = &aid;
      formTexts_[forms_++] = form;
    }
  }
  // The one added with the form that `text` begins with, `length` set to
  // the form's; null if none.
  const core::AID* findForm(std::string_view text, std::size_t& length) const noexcept {
    for (std::size_t i = 0; i < forms_; ++i) {
      const std::string_view form = formTexts_[i];
      if (text.substr(0, form.size()) == form) {
        length = form.size();
        return formAids_[i];
      }
    }
    return nullptr;
  }

  // The one named `name` at exactly `addresses`, without resolvers; null
  // if none is.
  const core::AID* find(std::string_view name,
                        std::span<const std::string_view> addresses) const noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
      for (const core::AID& aid : lists_[i]) {
        if (aid.getName() == name && sameAddresses(aid, addresses) &&
            aid.getResolversArray().empty()) {
          return &aid;
        }
      }
    }
    return nullptr;
  }

 private:
  static bool sameAddresses(const core::AID& aid,
                            std::span<const std::string_view> addresses) noexcept {
    const std::vector<std::string>& own = aid.getAddressesArray();
    if (own.size() != addresses.size()) return false;
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (own[i] != addresses[i]) return false;
    }
    return true;
  }

  std::array<std::span<const core::AID>, 4> lists_{};
  std::size_t count_ = 0;
  std::array<const core::AID*, 4> formAids_{};
  std::array<std::string_view, 4> formTexts_{};
  std::size_t forms_ = 0;
};

// `aid` as encode() writes it inside a message, into `out` (cleared
// first), when parse() reads that text back as `aid` word for word: its
// name and addresses plain words, no resolvers. Otherwise `out` is left
// empty.
VEMO_EXPORT void writeForm(const core::AID& aid, std::string& out);

// Reads one message; only white space may follow it. Throws ParseError.
// Identifiers equal to one of `known` are copies of it.
VEMO_EXPORT lang::acl::ACLMessage parse(std::string_view text,
                                        const KnownIdentifiers* known = nullptr);

}  // namespace vemo::transport::acl
