// The delivery path's tap.
#include "runtime/Tap.h"

#include "runtime/Context.h"
#include "runtime/RuntimeState.h"

namespace vemo::runtime::detail {

// Exact match on the whole name. The set is keyed by std::string, so each call builds one and
// takes the mutex; callers therefore test the relaxed flags first.
bool Tap::watchesName(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return names_.count(std::string(name)) != 0;
}

bool Tap::senderWatched(const lang::acl::ACLMessage& msg) const {
  // On an agent's thread the sender is the agent that runs (whatever the
  // message's sender field says): its flag, no look-up. Elsewhere (messages
  // from other hosts, the console) the sender's name.
  if (const core::Agent* self = currentAgent(); self != nullptr) {
    return StateAccess::of(*self).watched.load(std::memory_order_relaxed);
  }
  return watchesName(msg.getSender().getLocalName());
}

std::optional<lang::acl::ACLMessage> Tap::capture(core::Agent& receiver,
                                                  const lang::acl::ACLMessage& msg) const {
  if (!observer_) return std::nullopt;
  // Cheapest tests first: the name look-up with its lock is reached only when both flags are clear
  // and no agent runs on this thread.
  if (!all_.load(std::memory_order_relaxed) &&
      !StateAccess::of(receiver).watched.load(std::memory_order_relaxed) && !senderWatched(msg)) {
    return std::nullopt;
  }
  // Asked before the copy is made, so a message the observer will not take costs no copy.
  if (!observer_->accepting()) {
    observer_->skipped();
    return std::nullopt;
  }
  return msg;
}

// Needs a copy that `capture` returned: that implies an observer is set, so the pointer is not
// tested here.
void Tap::delivered(const lang::acl::ACLMessage& copy, std::string_view receiver) const {
  observer_->observe(copy, receiver, MessageOutcome::Delivered, {});
}

void Tap::failed(const lang::acl::ACLMessage& msg, std::string_view receiver,
                 std::string_view reason) const {
  if (!observer_) return;
  // The receiver is known only by name here, so its look-up comes last.
  if (all_.load(std::memory_order_relaxed) || senderWatched(msg) || watchesName(receiver)) {
    report(msg, receiver, MessageOutcome::Failed, reason);
  }
}

void Tap::remote(const lang::acl::ACLMessage& msg, std::string_view receiver) const {
  if (!observer_) return;
  if (all_.load(std::memory_order_relaxed) || senderWatched(msg)) {
    report(msg, receiver, MessageOutcome::SentRemote, {});
  }
}

// Callers have already checked that `observer_` is set.
void Tap::report(const lang::acl::ACLMessage& msg, std::string_view receiver,
                 MessageOutcome outcome, std::string_view reason) const {
  if (observer_->accepting()) {
    observer_->observe(msg, receiver, outcome, reason);
  } else {
    observer_->skipped();
  }
}

std::array<std::uint64_t, kFailureKinds> Tap::failures() const noexcept {
  std::array<std::uint64_t, kFailureKinds> out{};
  for (std::size_t i = 0; i < kFailureKinds; ++i) {
    out[i] = failures_.load(i);
  }
  return out;
}

void Tap::setObserver(std::shared_ptr<MessageObserver> observer) {
  // The tap stays off after a change of observer until `set` turns it on again.
  on_.store(false, std::memory_order_relaxed);
  observer_ = std::move(observer);
}

void Tap::set(bool on, bool all, const std::unordered_set<std::string>& names) {
  {
    std::lock_guard lock(mutex_);
    names_ = names;
  }
  all_.store(all, std::memory_order_relaxed);
  // Without an observer, set(true, ...) still leaves `on()` false.
  on_.store(on && observer_ != nullptr, std::memory_order_relaxed);
}

}  // namespace vemo::runtime::detail
