// A whole message to and from its multipart body (see Message.h).
#include "transport/wire/Message.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <span>
#include <stdexcept>

#include "transport/wire/AclCodec.h"
#include "transport/wire/AclSyntax.h"
#include "transport/wire/Multipart.h"

namespace vemo::transport::wire {

namespace {

// Envelope and ACL text kept per thread for the next message, at most.
constexpr std::size_t kKeptEnvelopeBytes = 64 * 1024;

// Whether an identifier has more than one address, and so is to keep only
// its first.
bool hasSeveralAddresses(const core::AID& aid) noexcept {
  return aid.getAddressesArray().size() > 1;
}

core::AID firstAddressOnly(const core::AID& aid) {
  core::AID out = aid;
  out.clearAllAddresses();
  out.addAddresses(aid.getAddressesArray().front());
  return out;
}

// The forms in the ACL text (acl::writeForm) of the identifiers named
// lately on this thread. Each is kept with a copy of its identifier, which
// keeps that one's records alive: an identifier sharing them (as those
// read from an envelope share the recent ones') is found by comparing two
// addresses, and its form is written only the first time.
class RecentForms {
 public:
  static RecentForms& mine() {
    thread_local RecentForms forms;
    return forms;
  }

  std::string_view of(const core::AID& aid) {
    for (const Entry& e : entries_) {
      if (&e.aid.getName() == &aid.getName() &&
          &e.aid.getAddressesArray() == &aid.getAddressesArray() && !aid.empty()) {
        return e.form;
      }
    }
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.aid = aid;
    acl::writeForm(aid, e.form);
    return e.form;
  }

 private:
  struct Entry {
    core::AID aid;
    std::string form;
  };
  std::array<Entry, 8> entries_{};
  std::size_t next_ = 0;
};

}  // namespace

namespace {

// wireDate() appended to `out`.
void appendWireDate(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
  // The seconds part changes once a second: keep it per thread.
  thread_local std::time_t lastSeconds = -1;
  thread_local std::string prefix;
  if (seconds != lastSeconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    prefix = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                         utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    lastSeconds = seconds;
  }
  const auto millis = static_cast<unsigned>(sinceEpoch % 1000);
  out += prefix;
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += 'Z';
}

}  // namespace

std::string wireDate() {
  std::string out;
  appendWireDate(out);
  return out;
}

EncodedMessage encodeMessage(const lang::acl::ACLMessage& message,
                             const std::vector<core::AID>& receivers, std::string date,
                             std::optional<envelope::ReceivedStamp> stamp) {
  // The ACL text, the envelope and its text are built in storage kept per
  // thread; the identifiers it holds are let go before this returns.
  thread_local std::string aclText;
  thread_local envelope::Envelope env;
  thread_local std::string envelopeXml;
  struct Release {
    ~Release() {
      env.to.clear();
      env.from.reset();
      env.intendedReceiver.clear();
      env.received.clear();
      if (envelopeXml.capacity() > kKeptEnvelopeBytes) std::string().swap(envelopeXml);
      if (aclText.capacity() > kKeptEnvelopeBytes) std::string().swap(aclText);
    }
  } release;
  acl::encode(message, aclText);
  env.to.assign(receivers.begin(), receivers.end());
  if (!message.getSender().empty()) env.from = message.getSender();
  env.aclRepresentation = acl::kRepresentation;
  env.payloadLength = aclText.size();
  if (date.empty()) {
    env.date.clear();
    appendWireDate(env.date);
  } else {
    env.date = std::move(date);
  }
  env.intendedReceiver.assign(receivers.begin(), receivers.end());
  if (stamp) {
    if (stamp->date.empty()) stamp->date = env.date;
    env.received.push_back(std::move(*stamp));
  }
  envelope::encode(env, envelopeXml);
  auto body = multipart::encodeMessage(envelopeXml, aclText);
  return EncodedMessage{std::move(body.contentType), std::move(body.body)};
}

DecodedMessage decodeMessage(std::string_view contentType, std::string_view body) {
  DecodedMessage out;
  decodeMessage(contentType, body, out);
  return out;
}

void decodeMessage(std::string_view contentType, std::string_view body, DecodedMessage& out) {
  const multipart::MessageParts parts = multipart::decodeMessage(contentType, body);
  envelope::parse(parts.envelope, out.envelope);
  const auto& representation = out.envelope.aclRepresentation;
  if (!representation.empty() &&
      !acl::syntax::equalsIgnoreCase(representation, acl::kRepresentation)) {
    throw std::runtime_error(fmt::format("acl-representation {} is not supported (only {})",
                                         representation, acl::kRepresentation));
  }
  // The message's identifiers are most often the envelope's: read once,
  // shared by both.
  acl::KnownIdentifiers known;
  const auto& envelope = out.envelope;
  if (envelope.from) known.add(std::span(&*envelope.from, 1));
  known.add(envelope.intendedReceiver);
  known.add(envelope.to);
  // The first of each list most often stands in the text as written.
  RecentForms& forms = RecentForms::mine();
  if (envelope.from) known.addForm(*envelope.from, forms.of(*envelope.from));
  for (const auto* list : {&envelope.intendedReceiver, &envelope.to}) {
    if (!list->empty()) known.addForm(list->front(), forms.of(list->front()));
  }
  // Read straight into its own allocation: no move of the whole message
  // into it afterwards.
  out.message.reset(new lang::acl::ACLMessage(acl::parse(parts.payload, &known)));
  lang::acl::ACLMessage& message = *out.message;
  // Whom to deliver to: intended-receiver when present, else to (taken out
  // of the envelope, as it keeps the other list; copied and cleared, so that
  // both lists keep their storage).
  auto& env = out.envelope;
  auto& deliverTo = env.intendedReceiver.empty() ? env.to : env.intendedReceiver;
  if (out.receivers.capacity() >= deliverTo.size()) {
    out.receivers.assign(deliverTo.begin(), deliverTo.end());
    deliverTo.clear();
  } else {
    out.receivers = std::move(deliverTo);
    deliverTo.clear();
  }
  if (out.receivers.empty()) throw std::runtime_error("the envelope names no receiver");
  // A sender without address is reached at the envelope's "from".
  const auto& from = env.from;
  if (message.getSender().getAddressesArray().empty() && from &&
      !from->getAddressesArray().empty() && from->getName() == message.getSender().getName()) {
    core::AID sender = message.getSender();
    for (const auto& a : from->getAddressesArray()) sender.addAddresses(a);
    message.setSender(std::move(sender));
  }
  // Replies go to the first address of each, and nowhere else.
  if (hasSeveralAddresses(message.getSender())) {
    message.setSender(firstAddressOnly(message.getSender()));
  }
  const auto& replyTo = message.getReplyTo();
  if (std::any_of(replyTo.begin(), replyTo.end(), hasSeveralAddresses)) {
    const std::vector<core::AID> all = replyTo;
    message.clearAllReplyTo();
    for (const auto& aid : all) {
      message.addReplyTo(hasSeveralAddresses(aid) ? firstAddressOnly(aid) : aid);
    }
  }
}

}  // namespace vemo::transport::wire
