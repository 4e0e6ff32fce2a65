// ACLMessage: performative names, user-defined parameters, replies.
#include "vemo/lang/acl/ACLMessage.h"

#include <array>

#include "values/Ascii.h"

namespace vemo::lang::acl {
namespace {

// Translates performatives between codes and names, manages user-defined parameters, derives
// replies and compares messages. A code is simply an index into this table, so reordering or
// inserting names changes what existing codes mean; "cfp" is 3. User-defined parameters form a
// list searched from the front.
constexpr std::array<std::string_view, 22> kNames = {
    "accept-proposal", "agree",        "cancel",           "cfp",
    "confirm",         "disconfirm",   "failure",          "inform",
    "inform-if",       "inform-ref",   "not-understood",   "propose",
    "query-if",        "query-ref",    "refuse",           "reject-proposal",
    "request",         "request-when", "request-whenever", "subscribe",
    "proxy",           "propagate"};

// getContent() returns a reference, so absent content needs a string that outlives the call.
const std::string kEmpty;

}  // namespace

std::string_view ACLMessage::performativeName(int code) noexcept {
  if (code < 0 || static_cast<std::size_t>(code) >= kNames.size()) return {};
  return kNames[static_cast<std::size_t>(code)];
}

// A linear scan ignoring ASCII case: "INFORM" gives 7, the same as "inform".
int ACLMessage::performativeCode(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (ascii::equalsIgnoreCase(kNames[i], name)) return static_cast<int>(i);
  }
  return UNKNOWN;
}

// Absent and empty content look alike here, but operator== compares content_ itself and tells them
// apart.
const std::string& ACLMessage::getContent() const noexcept { return content_ ? *content_ : kEmpty; }

void ACLMessage::addUserDefinedParameter(std::string key, std::string value) {
  for (auto& [k, v] : userDefined_) {
    if (k == key) {
      // A repeated key keeps its place in the list; only its value is replaced.
      v = std::move(value);
      return;
    }
  }
  userDefined_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into the list, so a later addUserDefinedParameter() may change or move what it
// points to.
const std::string* ACLMessage::getUserDefinedParameter(std::string_view key) const noexcept {
  for (const auto& [k, v] : userDefined_) {
    if (k == key) return &v;
  }
  return nullptr;
}

ACLMessage ACLMessage::createReply() const {
  ACLMessage reply(UNKNOWN);
  // Reply-to agents replace the sender as receivers rather than joining it; with neither set, the
  // reply has no receiver.
  if (replyTo_.empty()) {
    if (!sender_.empty()) reply.addReceiver(sender_);
  } else {
    for (const auto& r : replyTo_) reply.addReceiver(r);
  }
  reply.language_ = language_;
  reply.encoding_ = encoding_;
  reply.ontology_ = ontology_;
  reply.protocol_ = protocol_;
  reply.conversationId_ = conversationId_;
  // The reply echoes the reply-with value as its in-reply-to. Content, user-defined parameters and
  // the reply's own sender are left for the caller to fill in.
  reply.inReplyTo_ = replyWith_;
  return reply;
}

bool ACLMessage::operator==(const ACLMessage& other) const {
  const ACLMessage& a = *this;
  const ACLMessage& b = other;
  return a.performative_ == b.performative_ && a.sender_ == b.sender_ &&
         a.receivers_ == b.receivers_ && a.replyTo_ == b.replyTo_ && a.content_ == b.content_ &&
         a.language_ == b.language_ && a.encoding_ == b.encoding_ && a.ontology_ == b.ontology_ &&
         a.protocol_ == b.protocol_ && a.conversationId_ == b.conversationId_ &&
         a.replyWith_ == b.replyWith_ && a.inReplyTo_ == b.inReplyTo_ && a.replyBy_ == b.replyBy_ &&
         a.userDefined_ == b.userDefined_;
}

}  // namespace vemo::lang::acl
