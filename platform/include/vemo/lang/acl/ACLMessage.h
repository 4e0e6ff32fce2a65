// An ACL message: a performative and the standard message parameters, plus
// user-defined ("X-...") parameters that are kept and re-sent unchanged.
//
// A value type; thread-compatible. Content may be absent (no content is not
// the same as empty content on the wire, though both read back as "").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo/core/AID.h"

namespace vemo::runtime::detail {
class Mailbox;
}

namespace vemo::lang::acl {

class VEMO_EXPORT ACLMessage {
 public:
  // Performative codes. The older acts in alphabetical order, then the two
  // added to the standard later.
  static constexpr int ACCEPT_PROPOSAL = 0;
  static constexpr int AGREE = 1;
  static constexpr int CANCEL = 2;
  static constexpr int CFP = 3;
  static constexpr int CONFIRM = 4;
  static constexpr int DISCONFIRM = 5;
  static constexpr int FAILURE = 6;
  static constexpr int INFORM = 7;
  static constexpr int INFORM_IF = 8;
  static constexpr int INFORM_REF = 9;
  static constexpr int NOT_UNDERSTOOD = 10;
  static constexpr int PROPOSE = 11;
  static constexpr int QUERY_IF = 12;
  static constexpr int QUERY_REF = 13;
  static constexpr int REFUSE = 14;
  static constexpr int REJECT_PROPOSAL = 15;
  static constexpr int REQUEST = 16;
  static constexpr int REQUEST_WHEN = 17;
  static constexpr int REQUEST_WHENEVER = 18;
  static constexpr int SUBSCRIBE = 19;
  static constexpr int PROXY = 20;
  static constexpr int PROPAGATE = 21;
  static constexpr int UNKNOWN = -1;

  // The wire name of a code ("query-ref"), or "" for an unknown code.
  static std::string_view performativeName(int code) noexcept;
  // The code of a wire name, case-insensitive; UNKNOWN if it names none.
  static int performativeCode(std::string_view name) noexcept;

  ACLMessage() = default;
  explicit ACLMessage(int performative) noexcept : performative_(performative) {}

  int getPerformative() const noexcept { return performative_; }
  void setPerformative(int p) noexcept { performative_ = p; }

  const core::AID& getSender() const noexcept { return sender_; }
  void setSender(core::AID sender) { sender_ = std::move(sender); }

  const std::vector<core::AID>& getReceivers() const noexcept { return receivers_; }
  void addReceiver(core::AID receiver) { receivers_.push_back(std::move(receiver)); }
  void clearAllReceiver() noexcept { receivers_.clear(); }

  const std::vector<core::AID>& getReplyTo() const noexcept { return replyTo_; }
  void addReplyTo(core::AID aid) { replyTo_.push_back(std::move(aid)); }
  void clearAllReplyTo() noexcept { replyTo_.clear(); }

  // The content, or "" when there is none.
  const std::string& getContent() const noexcept;
  bool hasContent() const noexcept { return content_.has_value(); }
  void setContent(std::string content) { content_ = std::move(content); }
  void clearContent() noexcept { content_.reset(); }
  // The content to change in place, or null when there is none.
  std::string* editContent() noexcept { return content_ ? &*content_ : nullptr; }

  const std::string& getLanguage() const noexcept { return language_; }
  void setLanguage(std::string v) { language_ = std::move(v); }
  const std::string& getEncoding() const noexcept { return encoding_; }
  void setEncoding(std::string v) { encoding_ = std::move(v); }
  const std::string& getOntology() const noexcept { return ontology_; }
  void setOntology(std::string v) { ontology_ = std::move(v); }
  const std::string& getProtocol() const noexcept { return protocol_; }
  void setProtocol(std::string v) { protocol_ = std::move(v); }
  const std::string& getConversationId() const noexcept { return conversationId_; }
  void setConversationId(std::string v) { conversationId_ = std::move(v); }
  const std::string& getReplyWith() const noexcept { return replyWith_; }
  void setReplyWith(std::string v) { replyWith_ = std::move(v); }
  const std::string& getInReplyTo() const noexcept { return inReplyTo_; }
  void setInReplyTo(std::string v) { inReplyTo_ = std::move(v); }

  // reply-by as the wire's date-time text ("20261222T150000000Z"); empty
  // when not set. Kept as text so that it crosses platforms unchanged.
  const std::string& getReplyBy() const noexcept { return replyBy_; }
  void setReplyBy(std::string v) { replyBy_ = std::move(v); }

  // User-defined parameters, in the order they were added. Keys are kept as
  // given, including their "X-" prefix; setting a key again replaces it.
  const std::vector<std::pair<std::string, std::string>>& getAllUserDefinedParameters()
      const noexcept {
    return userDefined_;
  }
  void addUserDefinedParameter(std::string key, std::string value);
  const std::string* getUserDefinedParameter(std::string_view key) const noexcept;

  // A reply skeleton: receiver = the sender (or reply-to, when given),
  // conversation-id, protocol, language, ontology and encoding kept, and
  // in-reply-to = this message's reply-with.
  ACLMessage createReply() const;

  bool operator==(const ACLMessage& other) const;

 private:
  friend class runtime::detail::Mailbox;

  // The runtime's only state in a message: the link used while it waits in
  // a mailbox. Copies never share it.
  struct QueueLink {
    ACLMessage* next = nullptr;
    QueueLink() = default;
    QueueLink(const QueueLink&) noexcept {}
    // Assignment keeps this message's own link, so assigning a message to
    // itself changes nothing either.
    // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
    QueueLink& operator=(const QueueLink&) noexcept { return *this; }
  };

  // First, on the line the receiver reads first anyway (performative, sender).
  QueueLink link_;
  int performative_ = UNKNOWN;
  core::AID sender_;
  std::vector<core::AID> receivers_;
  std::vector<core::AID> replyTo_;
  std::optional<std::string> content_;
  std::string language_;
  std::string encoding_;
  std::string ontology_;
  std::string protocol_;
  std::string conversationId_;
  std::string replyWith_;
  std::string inReplyTo_;
  std::string replyBy_;
  std::vector<std::pair<std::string, std::string>> userDefined_;
};

}  // namespace vemo::lang::acl
