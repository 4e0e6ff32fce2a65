// One whole message as it travels between hosts: the ACL text, the
// envelope that says whom it is for, both in the multipart body of a POST.
// The one place that puts the three together and takes them apart.
//
// Stateless free functions; safe to call from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/wire/Envelope.h"
#include "vemo/core/AID.h"
#include "vemo/export.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::transport::wire {

struct EncodedMessage {
  std::string contentType;  // the POST's Content-Type value
  std::string body;
};

// `message` for `receivers`, with the envelope's date `date`
// ("YYYYMMDDThhmmssmmmZ"; empty: now) and, when given, the sender's own
// received stamp (its URL and the message's id; its date defaults to the
// envelope's). Throws std::invalid_argument when the message cannot be
// written.
VEMO_EXPORT EncodedMessage encodeMessage(const lang::acl::ACLMessage& message,
                                         const std::vector<core::AID>& receivers,
                                         std::string date = {},
                                         std::optional<envelope::ReceivedStamp> stamp = {});

struct DecodedMessage {
  // The message, built where it is to stay: each decode makes a new one,
  // for the caller to take (as a server hands it to the platform).
  std::unique_ptr<lang::acl::ACLMessage> message;
  // The envelope as read, except for the list `receivers` was moved from
  // (intended-receiver when it names any, else to), which is left empty.
  envelope::Envelope envelope;
  // Whom to deliver to (never empty).
  std::vector<core::AID> receivers;
};

// Reads a POST's body. A sender without address gets the addresses of the
// envelope's `from` when that names it; the sender and each reply-to keep
// only their first address, so that replies and failure notices to a
// message from outside go to one address, not to a list of the sender's
// choosing. Throws std::runtime_error (or one
// of the codecs' ParseErrors) saying what is wrong: a malformed body,
// envelope or ACL text, another ACL representation, no receiver.
VEMO_EXPORT DecodedMessage decodeMessage(std::string_view contentType, std::string_view body);
// The same into `out`, whose storage is reused (for one connection's
// requests, one after another): what it held is replaced, and is
// unspecified after a throw.
VEMO_EXPORT void decodeMessage(std::string_view contentType, std::string_view body,
                               DecodedMessage& out);

// The current time as an envelope writes it: "YYYYMMDDThhmmssmmmZ", UTC.
VEMO_EXPORT std::string wireDate();

}  // namespace vemo::transport::wire
