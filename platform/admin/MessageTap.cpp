// The message tap's subscriptions and their bounded buffers.
#include "admin/MessageTap.h"

#include <algorithm>

namespace vemo::admin {

// Fans published message events out to bounded per-stream buffers and keeps the union of what the
// streams watch. publish offers an event to every subscription under the tap's mutex_, and push
// then takes the subscription's own lock, always in that order. A reader drains its buffer with
// take, which needs only the subscription's lock and the shared atomics. subscribe and unsubscribe
// recompute the watched set, then tell the callback once mutex_ is released.
void MessageEvent::setContent(std::string_view text) {
  truncated = text.size() > kMaxContent;
  if (!truncated) {
    content.assign(text);
    return;
  }
  // If byte 1024 is the second byte of a two-byte character, cut steps back to 1023 and the whole
  // character is left out.
  std::size_t cut = kMaxContent;
  // Back up over UTF-8 continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
  content.assign(text.substr(0, cut));
}

Subscription::Subscription(AgentFilter agents, std::size_t capacity,
                           std::shared_ptr<TapCounters> counters)
    : agents_(std::move(agents)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      counters_(std::move(counters)),
      passedSeen_(counters_->passed.load(std::memory_order_relaxed)) {}

bool Subscription::wants(const MessageEvent& e) const {
  if (agents_.empty() || agents_.count(e.sender) != 0) return true;
  return std::any_of(e.receivers.begin(), e.receivers.end(),
                     [&](const std::string& r) { return agents_.count(r) != 0; });
}

void Subscription::push(const MessageEvent& e) {
  std::lock_guard lock(mutex_);
  // A full buffer drops the newest event and keeps the older ones. With a capacity of 256, the
  // 256th event sets full_ and the 257th is only counted.
  if (events_.size() >= capacity_) {
    ++skipped_;
    return;
  }
  events_.push_back(e);
  if (events_.size() >= capacity_) full_.store(true, std::memory_order_relaxed);
}

std::uint64_t Subscription::take(std::vector<MessageEvent>& out) {
  std::lock_guard lock(mutex_);
  out.insert(out.end(), std::make_move_iterator(events_.begin()),
             std::make_move_iterator(events_.end()));
  events_.clear();
  full_.store(false, std::memory_order_relaxed);
  counters_->accepting.store(true, std::memory_order_relaxed);
  const std::uint64_t passed = counters_->passed.load(std::memory_order_relaxed);
  // Adds this stream's own drops to the tap-wide count since its last take: skipped_ 3, passed 14
  // and passedSeen_ 10 give 7.
  const std::uint64_t skipped = skipped_ + (passed - passedSeen_);
  passedSeen_ = passed;
  skipped_ = 0;
  return skipped;
}

MessageTap::MessageTap(std::size_t capacityPerStream, std::size_t maxStreams)
    : capacity_(capacityPerStream), maxStreams_(maxStreams) {}

std::shared_ptr<Subscription> MessageTap::subscribe(AgentFilter agents) {
  // Held through the callback so that changes are told in order. The callback must not subscribe
  // or unsubscribe itself, because this mutex is not recursive.
  std::lock_guard change(changeMutex_);
  std::shared_ptr<Subscription> s;
  WatchSet now;
  {
    std::lock_guard lock(mutex_);
    if (subs_.size() >= maxStreams_) return nullptr;
    s = std::make_shared<Subscription>(std::move(agents), capacity_, counters_);
    subs_.push_back(s);
    now = watchedNow();
  }
  if (onChange_) onChange_(now);
  return s;
}

void MessageTap::unsubscribe(const std::shared_ptr<Subscription>& s) {
  std::lock_guard change(changeMutex_);
  WatchSet now;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find(subs_.begin(), subs_.end(), s);
    if (it == subs_.end()) return;
    subs_.erase(it);
    now = watchedNow();
  }
  if (onChange_) onChange_(now);
}

void MessageTap::publish(const MessageEvent& e) {
  std::lock_guard lock(mutex_);
  bool room = false;
  for (const auto& s : subs_) {
    if (s->wants(e)) s->push(e);
    room = room || !s->full_.load(std::memory_order_relaxed);
  }
  counters_->accepting.store(room, std::memory_order_relaxed);
}

bool MessageTap::watches(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return watched_.all || watched_.agents.count(name) != 0;
}

bool MessageTap::watchesAll() const {
  std::lock_guard lock(mutex_);
  return watched_.all;
}

std::size_t MessageTap::streams() const {
  std::lock_guard lock(mutex_);
  return subs_.size();
}

void MessageTap::onWatchChange(std::function<void(const WatchSet&)> f) {
  // Waits for a callback in progress, so once this returns the previous one is no longer running
  // or called.
  std::lock_guard change(changeMutex_);
  onChange_ = std::move(f);
  WatchSet now;
  {
    std::lock_guard lock(mutex_);
    now = watched_;
  }
  if (onChange_) onChange_(now);
}

WatchSet MessageTap::watchedNow() {
  // Rebuilt from scratch because streams may overlap: when a stream on {a, b} leaves and one on
  // {b} stays, b must remain watched.
  WatchSet now;
  for (const auto& s : subs_) {
    if (s->agents().empty()) now.all = true;
    now.agents.insert(s->agents().begin(), s->agents().end());
  }
  watched_ = now;
  return now;
}

}  // namespace vemo::admin
