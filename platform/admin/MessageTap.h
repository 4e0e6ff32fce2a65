// The message tap: what the console's message streams read. The platform
// publishes an event for each message sent or received by a watched agent;
// each open stream has a subscription with a bounded buffer of its own, so
// a slow reader never holds up an agent: past the bound, events are counted
// as skipped instead of kept.
//
// While every stream's buffer is full, the platform need not even build the
// event: `accepting` says so with one atomic load, and `skip` counts what
// went by meanwhile, which each stream then reports as skipped (streams
// watching other agents included).
//
// Threading: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace vemo::admin {

struct MessageEvent {
  std::int64_t timeMillis = 0;
  std::string sender;
  std::vector<std::string> receivers;
  std::string performative;
  std::string content;  // at most kMaxContent bytes
  bool truncated = false;
  std::string conversationId;
  bool delivered = true;
  std::string reason;  // why it failed, when it did

  static constexpr std::size_t kMaxContent = 1024;
  // Cuts `content` to kMaxContent bytes, at a UTF-8 character boundary.
  void setContent(std::string_view text);
};

// The agents one stream watches; empty means all.
using AgentFilter = std::unordered_set<std::string>;

// What the tap and its subscriptions share.
struct TapCounters {
  std::atomic<bool> accepting{true};     // some stream has room
  std::atomic<std::uint64_t> passed{0};  // events not taken while none had room
};

class Subscription {
 public:
  Subscription(AgentFilter agents, std::size_t capacity, std::shared_ptr<TapCounters> counters);

  bool wants(const MessageEvent& e) const;
  // Moves the buffered events to `out`; returns how many were skipped since
  // the last call.
  std::uint64_t take(std::vector<MessageEvent>& out);
  const AgentFilter& agents() const noexcept { return agents_; }

 private:
  friend class MessageTap;
  void push(const MessageEvent& e);

  const AgentFilter agents_;
  const std::size_t capacity_;
  const std::shared_ptr<TapCounters> counters_;
  std::mutex mutex_;
  std::deque<MessageEvent> events_;
  std::uint64_t skipped_ = 0;
  std::uint64_t passedSeen_ = 0;
  std::atomic<bool> full_{false};
};

// Which agents some stream watches: the platform's flags follow this.
struct WatchSet {
  bool all = false;
  AgentFilter agents;
};

class MessageTap {
 public:
  MessageTap(std::size_t capacityPerStream, std::size_t maxStreams);

  // Null when `maxStreams` are open already.
  std::shared_ptr<Subscription> subscribe(AgentFilter agents);
  void unsubscribe(const std::shared_ptr<Subscription>& s);

  // Hands the event to every subscription that wants it.
  void publish(const MessageEvent& e);
  // Whether some stream has room for an event; if not, `skip` instead of
  // building and publishing it.
  bool accepting() const noexcept { return counters_->accepting.load(std::memory_order_relaxed); }
  void skip() noexcept { counters_->passed.fetch_add(1, std::memory_order_relaxed); }
  // Whether any stream watches `name` (one of the two ends of a message).
  bool watches(const std::string& name) const;
  bool watchesAll() const;
  std::size_t streams() const;

  // Called whenever the watched set changes (in order; never while an event
  // is being published).
  void onWatchChange(std::function<void(const WatchSet&)> f);

 private:
  WatchSet watchedNow();  // mutex_ held; also updates watched_

  const std::size_t capacity_;
  const std::size_t maxStreams_;
  const std::shared_ptr<TapCounters> counters_ = std::make_shared<TapCounters>();
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  WatchSet watched_;
  // Taken before mutex_, and held while the change is told: the callback
  // may take locks that deliveries hold while they publish under mutex_.
  std::mutex changeMutex_;
  std::function<void(const WatchSet&)> onChange_;  // guarded by changeMutex_
};

}  // namespace vemo::admin
