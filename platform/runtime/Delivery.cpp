// The delivery path: routing by receiver, local queues and the wake of a
// waiting agent, the transport for other platforms, failure notices.
#include "runtime/Delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "runtime/Context.h"
#include "runtime/Directory.h"
#include "runtime/Routes.h"
#include "runtime/Shard.h"
#include "runtime/Wake.h"
#include "vemo/runtime/TraceSink.h"

namespace vemo::runtime::detail {

using lang::acl::ACLMessage;

namespace {

// Appends ACL text for a word, quoted unless it is a plain word.
void appendAclWord(std::string& out, std::string_view s) {
  const bool plain = !s.empty() && s.find_first_of(" \t\r\n()\"") == std::string_view::npos &&
                     s.front() != '#' && s.front() != '-' &&
                     !(s.front() >= '0' && s.front() <= '9');
  if (plain) {
    out += s;
    return;
  }
  out += '"';
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string_view receiverName(const core::AID& r) {
  return r.empty() ? std::string_view("(none)") : std::string_view(r.getName());
}

std::string receiverNames(std::span<const core::AID> receivers) {
  std::string names;
  for (const auto& r : receivers) {
    if (!names.empty()) names += ", ";
    names += receiverName(r);
  }
  if (names.empty()) names = "(none)";
  return names;
}

// The content of a failure notice: the failed action (a send to
// `receivers`, as `ams` saw it) and why.
std::string noticeContent(std::string_view ams, std::span<const core::AID> receivers,
                          std::string_view reason) {
  std::string content;
  std::size_t names = 0;
  for (const auto& r : receivers) names += receiverName(r).size();
  content.reserve(160 + ams.size() + names + 20 * receivers.size() + reason.size());
  content += "((action (agent-identifier :name ";
  appendAclWord(content, ams);
  content += ") (send-message :receiver (set";
  if (receivers.empty()) {
    content += " (agent-identifier :name (none))";
  }
  for (const auto& r : receivers) {
    content += " (agent-identifier :name ";
    appendAclWord(content, receiverName(r));
    content += ')';
  }
  content += "))) (internal-error ";
  appendAclWord(content, reason.empty() ? "failed" : reason);
  content += "))";
  return content;
}

// The content last made on this thread and what it was made of: a million
// agents pinging one unreachable agent get the same notice, made once.
struct LastNotice {
  std::string ams;
  std::vector<std::string> receivers;
  std::string reason;
  std::string content;

  bool matches(std::string_view a, std::span<const core::AID> rs, std::string_view why) const {
    if (ams != a || reason != why || receivers.size() != rs.size()) return false;
    for (std::size_t i = 0; i < rs.size(); ++i) {
      if (receivers[i] != receiverName(rs[i])) return false;
    }
    return true;
  }
};

const std::string& sharedNoticeContent(std::string_view ams, std::span<const core::AID> receivers,
                                       std::string_view reason) {
  thread_local LastNotice last;
  if (!last.matches(ams, receivers, reason)) {
    last.content = noticeContent(ams, receivers, reason);
    last.ams = ams;
    last.receivers.clear();
    for (const auto& r : receivers) last.receivers.emplace_back(receiverName(r));
    last.reason = reason;
  }
  return last.content;
}

}  // namespace

Delivery::Delivery(Platform& platform, Directory& directory)
    : platform_(platform),
      directory_(directory),
      mailboxLimit_(platform.options().mailboxLimit),
      ams_("ams@" + platform.getName(), true) {}

void Delivery::setTransport(Transport* transport, const std::vector<std::string>& addresses) {
  transport_ = transport;
  ams_ = core::AID("ams@" + platform_.getName(), true);
  for (const auto& a : addresses) ams_.addAddresses(a);
}

const std::string& Delivery::platformName() const noexcept { return platform_.getName(); }

Clock& Delivery::clock() noexcept { return platform_.clock(); }

void Delivery::report(std::string_view line) { platform_.report(line); }

void Delivery::handingOff() { TraceBatch::publish(); }

bool Delivery::holdWakes(bool on) noexcept { return Shard::holdWakes(on); }

void Delivery::releaseWakes() noexcept { Shard::releaseWakes(); }

bool Delivery::isLocal(const core::AID& aid) const noexcept {
  const std::string_view platform = aid.getPlatformName();
  return platform.empty() || platform == platform_.getName();
}

bool Delivery::isFailureNotice(const ACLMessage& m) noexcept {
  return m.getPerformative() == ACLMessage::FAILURE && m.getSender().getLocalName() == "ams";
}

std::string Delivery::noSuchAgent(std::string_view localName, std::string_view why) {
  return why.empty() ? fmt::format("no such agent: {}", localName)
                     : fmt::format("no such agent: {} ({})", localName, why);
}

void Delivery::failBackUnreachable(const ACLMessage& msg, const core::AID& receiver) {
  failBack(msg, receiver,
           fmt::format("platform unreachable: {} (this host has no transport)",
                       receiver.getPlatformName()));
}

void Delivery::deliverOne(std::unique_ptr<ACLMessage> msg) {
  const core::AID& r = msg->getReceivers().front();
  // A route this platform cached is as good as the name: the name record it
  // sits in never changes, so the receiver is local.
  if (const std::uint64_t route = AidRoute::get(r); route != 0) {
    // An agent on this thread's own shard cannot leave meanwhile: no pin.
    const Shard* const here = Shard::current();
    if (core::Agent* agent = Routes::peek(route, here != nullptr ? here->routeHome() : 0);
        agent != nullptr && platformOf(StateAccess::of(*agent)) == &platform_) {
      // The sender's next message likely goes the same way (Shard::prefetchStep).
      if (core::Agent* self = currentAgent(); self != nullptr) {
        StateAccess::of(*self).lastSentSlot = Routes::slotOf(route) + 1;
        if (Shard* const shard = Shard::current()) shard->noteSentTo(AidRoute::record(r));
      }
      const LocalDelivery result = deliverTo(*agent, msg);
      if (result != LocalDelivery::Delivered) failBackRefused(*msg, r, result);
      return;
    }
    if (core::Agent* agent = Routes::pin(route)) {
      if (platformOf(StateAccess::of(*agent)) == &platform_) {
        const LocalDelivery result = deliverTo(*agent, msg);
        Routes::unpin(route);
        // Delivered, `r` may be gone with the message; refused, both are ours.
        if (result != LocalDelivery::Delivered) failBackRefused(*msg, r, result);
        return;
      }
      Routes::unpin(route);
    }
  }
  if (!isLocal(r)) {
    if (transport_ == nullptr) {
      failBackUnreachable(*msg, r);
      return;
    }
    if (tap_.on()) [[unlikely]]
      tap_.remote(*msg, r.getName());
    std::string platform(r.getPlatformName());
    std::vector<core::AID> receivers{r};
    transport_->send(std::move(msg), std::move(receivers), std::move(platform));
    return;
  }
  deliverOrFailBack(r, msg);
}

bool Delivery::deliverByRoute(const core::AID& receiver, std::unique_ptr<ACLMessage>& msg) {
  // A route that leads to an agent of this platform was cached by it, in a
  // name record that never changes: the receiver is local (as in
  // deliverOne). Messages from another host name their receivers with
  // copies of the identifiers the transport's decoder keeps.
  const std::uint64_t route = AidRoute::get(receiver);
  if (route == 0) return false;
  core::Agent* agent = Routes::pin(route);
  if (agent == nullptr) return false;
  if (platformOf(StateAccess::of(*agent)) != &platform_) {
    Routes::unpin(route);
    return false;
  }
  const LocalDelivery result = deliverTo(*agent, msg);
  Routes::unpin(route);
  if (result != LocalDelivery::Delivered) failBackRefused(*msg, receiver, result);
  return true;
}

void Delivery::deliverOrFailBack(const core::AID& receiver, std::unique_ptr<ACLMessage>& msg) {
  // `receiver` may view the message, which stays with us unless delivered.
  if (deliverByRoute(receiver, msg)) return;
  const LocalDelivery result = deliverLocal(receiver.getLocalName(), msg, &receiver);
  if (result != LocalDelivery::Delivered) failBackRefused(*msg, receiver, result);
}

void Delivery::failBackRefused(const ACLMessage& msg, const core::AID& receiver,
                               LocalDelivery why) {
  const std::string_view name = receiver.getLocalName();
  if (why == LocalDelivery::NoSuchAgent) {
    failBack(msg, receiver, noSuchAgent(name));
  } else {
    failBack(msg, receiver,
             fmt::format("queue full: {} has {} messages waiting", name, mailboxLimit_));
  }
}

void Delivery::deliver(std::unique_ptr<ACLMessage> msg) {
  if (msg->getReceivers().size() == 1) {
    // The common case: no copy of the receiver list or of the message.
    deliverOne(std::move(msg));
    return;
  }
  const std::vector<core::AID> receivers = msg->getReceivers();
  if (receivers.empty()) {
    failBack(*msg, core::AID(), "the message has no receiver");
    return;
  }
  // Receivers on other platforms, grouped by platform in order of appearance.
  std::vector<std::pair<std::string, std::vector<core::AID>>> remote;
  std::vector<const core::AID*> local;
  for (const auto& r : receivers) {
    if (isLocal(r)) {
      local.push_back(&r);
      continue;
    }
    const std::string_view platform = r.getPlatformName();
    auto it = std::find_if(remote.begin(), remote.end(),
                           [&](const auto& group) { return group.first == platform; });
    if (it == remote.end()) {
      remote.emplace_back(std::string(platform), std::vector<core::AID>{});
      it = std::prev(remote.end());
    }
    it->second.push_back(r);
  }

  for (std::size_t i = 0; i < remote.size(); ++i) {
    auto& [platform, group] = remote[i];
    if (transport_ == nullptr) {
      // NOLINTNEXTLINE(bugprone-use-after-move): the message moves on the last pass only
      for (const auto& r : group) failBackUnreachable(*msg, r);
      continue;
    }
    const bool last = local.empty() && i + 1 == remote.size();
    auto copy = last ? std::move(msg) : std::make_unique<ACLMessage>(*msg);
    transport_->send(std::move(copy), std::move(group), std::move(platform));
  }

  for (std::size_t i = 0; i < local.size(); ++i) {
    // NOLINTNEXTLINE(bugprone-use-after-move): the message moves on the last pass only
    auto copy = i + 1 == local.size() ? std::move(msg) : std::make_unique<ACLMessage>(*msg);
    deliverOrFailBack(*local[i], copy);
  }
}

void Delivery::deliverInbound(std::unique_ptr<ACLMessage> msg, std::vector<core::AID> receivers) {
  // The common case: one receiver, here, by its route.
  if (receivers.size() == 1 && deliverByRoute(receivers.front(), msg)) return;
  // Receivers of other platforms are told of in one failure message, in
  // the place of the first of them.
  std::vector<core::AID> elsewhere;
  for (const auto& r : receivers) {
    if (!isLocal(r)) elsewhere.push_back(r);
  }
  bool told = elsewhere.empty();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const core::AID& r = receivers[i];
    if (!isLocal(r)) {
      if (!told) {
        told = true;
        const std::string_view first = elsewhere.front().getPlatformName();
        const bool one = std::all_of(elsewhere.begin(), elsewhere.end(), [&](const core::AID& e) {
          return e.getPlatformName() == first;
        });
        // NOLINTNEXTLINE(bugprone-use-after-move): the message moves on the last pass only
        failBack(*msg, elsewhere,
                 one ? fmt::format("unknown platform {}: this is {}", first, platform_.getName())
                     : fmt::format("unknown platforms: this is {}", platform_.getName()));
      }
      continue;
    }
    auto copy = i + 1 == receivers.size() ? std::move(msg) : std::make_unique<ACLMessage>(*msg);
    deliverOrFailBack(r, copy);
  }
}

Delivery::LocalDelivery Delivery::deliverLocal(std::string_view localName,
                                               std::unique_ptr<ACLMessage>& msg,
                                               const core::AID* cacheIn) {
  // A message to the agent that is running on this thread (a failure notice
  // for its own send, say) needs no look-up: it cannot be removed meanwhile.
  if (core::Agent* self = currentAgent(); self != nullptr) {
    const AgentRuntime& r = StateAccess::of(*self);
    if (platformOf(r) == &platform_ && self->getLocalName() == localName &&
        r.state != AgentState::Removed) {
      return deliverTo(*self, msg);
    }
  }
  LocalDelivery result = LocalDelivery::NoSuchAgent;
  directory_.withAgent(localName, [&](core::Agent& agent, std::uint64_t route) {
    // Cached before the message goes: once delivered, it and `cacheIn`
    // (which may sit in it) belong to the receiver.
    if (cacheIn != nullptr) AidRoute::set(*cacheIn, route);
    result = deliverTo(agent, msg);
  });
  return result;
}

Delivery::LocalDelivery Delivery::deliverTo(core::Agent& agent, std::unique_ptr<ACLMessage>& msg) {
  AgentRuntime& r = StateAccess::of(agent);
  if (localClosed_.load(std::memory_order_relaxed)) [[unlikely]] {
    returnAtStop(std::move(msg), core::AID(agent.getName(), true));
    return LocalDelivery::Delivered;
  }
  if (tap_.on()) [[unlikely]] {
    // Copied before the push: from then on the receiver owns the message.
    if (auto copy = tap_.capture(agent, *msg)) {
      TraceBatch::publish();  // as below
      if (r.mailbox.push(msg, mailboxLimit_) == Mailbox::Push::Full) {
        return LocalDelivery::QueueFull;
      }
      if (wake::claim(r)) r.shard->postWake(agent);
      tap_.delivered(*copy, agent.getLocalName());
      return LocalDelivery::Delivered;
    }
  }
  // From the receiver's own thread (an agent of its shard sending), the
  // message goes to the owner's list and wakes the receiver directly.
  if (r.shard != nullptr && r.shard == Shard::current()) {
    if (r.mailbox.pushOwn(msg, mailboxLimit_) == Mailbox::Push::Full) {
      return LocalDelivery::QueueFull;
    }
    r.shard->wakeLocal(agent);
    return LocalDelivery::Delivered;
  }
  // The receiver's thread may take the message at once: the lines this
  // thread wrote before sending go first.
  TraceBatch::publish();
  if (r.mailbox.push(msg, mailboxLimit_) == Mailbox::Push::Full) return LocalDelivery::QueueFull;
  if (wake::claim(r)) r.shard->postWake(agent);
  return LocalDelivery::Delivered;
}

void Delivery::returnAtStop(std::unique_ptr<ACLMessage> msg, const core::AID& receiver) {
  const core::AID& sender = msg->getSender();
  if (isFailureNotice(*msg) || sender.empty() || isLocal(sender) || transport_ == nullptr ||
      transportClosed_.load(std::memory_order_seq_cst)) {
    keptAtStop_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  returnedAtStop_.fetch_add(1, std::memory_order_relaxed);
  failBack(*msg, receiver, "platform stopping");
}

Delivery::StopCounts Delivery::stopCounts() const noexcept {
  return {returnedAtStop_.load(std::memory_order_relaxed),
          keptAtStop_.load(std::memory_order_relaxed)};
}

void Delivery::failBack(const ACLMessage& failed, const core::AID& receiver,
                        std::string_view reason) {
  failBackTo(failed, std::span<const core::AID>(&receiver, 1), reason);
}

void Delivery::failBack(const ACLMessage& failed, const std::vector<core::AID>& receivers,
                        std::string_view reason) {
  failBackTo(failed, receivers, reason);
}

void Delivery::failBackTo(const ACLMessage& failed, std::span<const core::AID> receivers,
                          std::string_view reason) {
  const core::AID& sender = failed.getSender();
  tap_.countFailure(reason);
  if (tap_.on()) [[unlikely]] {
    for (const auto& r : receivers) {
      tap_.failed(failed, isLocal(r) ? r.getLocalName() : std::string_view(r.getName()), reason);
    }
  }
  if (isFailureNotice(failed)) {
    report(fmt::format("a failure notice could not be returned to {} and was dropped: {}",
                       receiverNames(receivers), reason));
    return;
  }
  if (sender.empty()) {
    report(fmt::format("a message without sender could not reach {} and was dropped: {}",
                       receiverNames(receivers), reason));
    return;
  }
  auto notice = std::make_unique<ACLMessage>(ACLMessage::FAILURE);
  notice->addReceiver(sender);
  notice->setContent(sharedNoticeContent(ams_.getName(), receivers, reason));
  notice->setSender(AidReplica::onThisThread(ams_));
  notice->setLanguage("fipa-sl");
  notice->setInReplyTo(failed.getReplyWith());
  notice->setConversationId(failed.getConversationId());
  notice->setProtocol(failed.getProtocol());
  deliver(std::move(notice));
}

}  // namespace vemo::runtime::detail
