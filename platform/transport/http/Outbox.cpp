// The transport's sending side (see Outbox.h).
#include "transport/http/Outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>

#include "runtime/TransportHost.h"
#include "transport/http/AsioAddress.h"
#include "transport/http/ClientSocket.h"
#include "transport/wire/Message.h"

namespace vemo::transport::http {
namespace {

using lang::acl::ACLMessage;

// Remembered destinations past which unused ones are forgotten.
constexpr std::size_t kSweepAbove = 1024;
// Pauses between tries at a destination whose messages are held.
constexpr std::int64_t kFirstBackoffMillis = 100;
// The pause doubles from 100 ms up to this cap: 100, 200, 400, 800, 1600, 3200, then 5000 instead
// of 6400.
constexpr std::int64_t kMaxBackoffMillis = 5000;
// Why messages still queued, or under way, fail back at stop.
constexpr std::string_view kStopping = "platform stopping";
// Used for requests already given to a connection: the peer may have them, so the reason must not
// claim that they were not delivered.
constexpr std::string_view kStoppingUnanswered =
    "platform stopping before an answer came; the message may still arrive";

// What a sending thread last learnt of a destination that refuses
// connections: until `until`, messages to it fail at once, and threads that
// know it need not take the outbox's lock to find out (a million pings to
// a dead host at start-up otherwise queue on that lock).
struct KnownDown {
  // Ids start at 1, so the 0 of a fresh thread matches no outbox. The id also keeps what a thread
  // learnt from one outbox from being applied to another.
  std::uint64_t outbox = 0;
  std::string key;
  std::int64_t until = kNever;
  std::string reason;
};
// One entry per thread: learning of a second dead destination overwrites the first, whose next
// message then takes the lock again.
thread_local KnownDown knownDown;
std::atomic<std::uint64_t> nextOutboxId{1};

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// Whether `key` is `items` joined by single spaces, without joining them.
bool isJoined(std::string_view key, const std::vector<std::string>& items) {
  // With items {"a", "b"} and key "a b": "a" is cut off, then the space, then "b", and the empty
  // rest means a match.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) {
      if (key.empty() || key.front() != ' ') return false;
      key.remove_prefix(1);
    }
    if (!key.starts_with(items[i])) return false;
    key.remove_prefix(items[i].size());
  }
  // Anything left over means that the key holds more than these items.
  return key.empty();
}

}  // namespace

Outbox::Outbox(const HttpTransport::Options& options, const NetworkList& allow, Counters& counters,
               asio::io_context& io)
    : id_(nextOutboxId.fetch_add(1, std::memory_order_relaxed)),
      options_(options),
      allow_(allow),
      counters_(counters),
      io_(io) {
  std::random_device random;
  // Two 32-bit values padded to 8 hex digits each give a prefix of 16 characters.
  idPrefix_ = fmt::format("{:08x}{:08x}", random(), random());
  client_.connectTimeoutMillis = options.connectTimeoutMillis;
  client_.requestTimeoutMillis = options.requestTimeoutMillis;
  client_.idleMillis = options.clientIdleMillis;
  client_.pipelineDepth = options.pipelineDepth;
}

Outbox::~Outbox() = default;

void Outbox::start(runtime::TransportHost& platform, std::string selfUrl) {
  platform_ = &platform;
  selfUrl_ = std::move(selfUrl);
  // `platform_` and `selfUrl_` are written before this lock, so a sender that finds `accepting_`
  // true under it sees them set.
  std::lock_guard lock(mutex_);
  accepting_ = true;
}

void Outbox::stopAccepting() {
  // A `send` already past its first check is still caught by its second one, made under the same
  // mutex before the job enters the inbox.
  std::lock_guard lock(mutex_);
  accepting_ = false;
}

bool Outbox::idle() const {
  std::lock_guard lock(mutex_);
  // A gate may stay in the map with nothing pending while its destination is down, so the counts
  // are looked at rather than whether the map is empty.
  for (const auto& [key, gate] : gates_) {
    if (gate.pending != 0) return false;
  }
  return true;
}

// Needs `start` to have run: `platform_` is dereferenced unchecked.
std::int64_t Outbox::platformNow() const { return platform_->clock().nowMillis(); }

bool Outbox::allowed(const asio::ip::address& address) const {
  return allow_.contains(addressBytes(address));
}

void Outbox::failAll(const ACLMessage& msg, const std::vector<core::AID>& receivers,
                     std::string_view reason) {
  // Counts one failure per message, however many receivers it has. Before `start` there is no
  // platform to hand the message back to, and only the count remains.
  bump(counters_, Counters::kFailed);
  if (platform_ == nullptr) return;
  platform_->failBack(msg, receivers, reason);
}

// Works in three steps: under the lock it reserves a place in the destination's gate, then it
// encodes without the lock, then it takes the lock again to queue the job. Once the place is
// reserved, each way out must either queue the job or call `release`, or the gate's `pending`
// would stay too high and `idle` would not become true.
void Outbox::send(std::unique_ptr<ACLMessage> msg, std::vector<core::AID> receivers,
                  std::string_view platformName) {
  if (!msg || receivers.empty()) return;
  // The first receiver that has addresses decides the destination for all of them.
  const std::vector<std::string>* addresses = nullptr;
  for (const auto& r : receivers) {
    if (!r.getAddressesArray().empty()) {
      addresses = &r.getAddressesArray();
      break;
    }
  }
  if (addresses == nullptr) {
    failAll(*msg, receivers, fmt::format("no address for platform {}", platformName));
    return;
  }
  // A destination known to be down fails at once, without a string built.
  if (knownDown.outbox == id_ && isJoined(knownDown.key, *addresses) &&
      platformNow() < knownDown.until) {
    bump(counters_, Counters::kFailedFast);
    failAll(*msg, receivers, knownDown.reason);
    return;
  }
  // The order of addresses counts: the same addresses listed differently make a separate
  // destination with its own gate and queue.
  std::string key = joined(*addresses, " ");
  std::string refusal;
  bool fast = false;
  std::shared_ptr<const std::vector<Url>> urls;
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) {
      refusal = "the transport is not running";
    } else {
      auto [it, inserted] = gates_.try_emplace(key);
      Gate& gate = it->second;
      // The new gate is already counted here. With a bound of 2, a third one makes the size 3 and
      // is erased, so the reason reports the 2 others. Destinations that already have a gate are
      // not affected by this bound.
      if (inserted && gates_.size() > options_.maxDestinations) {
        gates_.erase(it);
        refusal =
            fmt::format("too many destinations: messages wait for {} other platforms (at most {})",
                        gates_.size(), options_.maxDestinations);
      } else if (inserted) {
        // Parsed once per gate and then shared with its jobs. Addresses that do not parse are
        // skipped as long as another one does.
        auto parsed = std::make_shared<std::vector<Url>>();
        for (const auto& a : *addresses) {
          if (auto url = parseUrl(a)) parsed->push_back(std::move(*url));
        }
        gate.urls = std::move(parsed);
      }
      if (!refusal.empty()) {
        // past the bound on destinations
      } else if (gate.urls->empty()) {
        refusal = fmt::format("no usable address for platform {}: {} (an http:// URL is needed)",
                              platformName, key);
        // A gate without a usable URL is dropped so that it does not take up one of the
        // `maxDestinations` places.
        if (gate.pending == 0) gates_.erase(it);
      } else if (gate.downUntil > platformNow()) {
        refusal = gate.downReason;
        fast = true;
        // Remembered for this thread, so its next message to the same destination is refused
        // before the lock.
        knownDown = KnownDown{id_, key, gate.downUntil, gate.downReason};
      } else if (gate.pending >= options_.queueLimit) {
        // `pending` covers messages under way as well as queued ones, since it falls only in
        // `release`.
        refusal = fmt::format("queue full: {} messages wait for {}", gate.pending, key);
      } else {
        ++gate.pending;
        setGauge(counters_.queuedMessages, ++queuedMessages_);
        urls = gate.urls;
      }
    }
  }
  // `urls` was set only where a place was reserved, so null means refused, with nothing to
  // release.
  if (!urls) {
    if (fast) bump(counters_, Counters::kFailedFast);
    failAll(*msg, receivers, refusal);
    return;
  }

  Job job;
  job.key = std::move(key);
  job.urls = std::move(urls);
  try {
    envelope::ReceivedStamp stamp;
    stamp.by = selfUrl_;
    // `fetch_add` returns the old count, so the first message gets number 1.
    stamp.id =
        fmt::format("{}-{}", idPrefix_, nextMessage_.fetch_add(1, std::memory_order_relaxed) + 1);
    auto encoded = wire::encodeMessage(*msg, receivers, {}, std::move(stamp));
    job.contentType = std::move(encoded.contentType);
    job.body = std::move(encoded.body);
  } catch (const std::exception& e) {
    // No bytes were added for this job yet, so only its place in the gate is given back.
    release(job.key, 0);
    failAll(*msg, receivers, fmt::format("cannot encode the message: {}", e.what()));
    return;
  }
  job.msg = std::move(msg);
  job.receivers = std::move(receivers);
  if (options_.deliveryTimeoutMillis > 0)
    job.expires = platformNow() + options_.deliveryTimeoutMillis;
  // Read now, because the job may be moved away before its size is last needed.
  const std::size_t size = job.body.size();

  bool post = false;
  std::optional<Job> refused;
  platform_->handingOff();  // started: accepting_ was set above
  {
    std::lock_guard lock(mutex_);
    // Checked again, since the transport may have been stopped while the message was being
    // encoded.
    if (!accepting_) {
      // Filling the bound exactly is allowed: with 80 of 100 bytes queued, 20 more fit and 21 do
      // not.
      refusal = "the transport is not running";
    } else if (queuedBytes_ + size > options_.maxQueuedBytes) {
      refusal = fmt::format("too much waiting to be sent: {} bytes (at most {})", queuedBytes_,
                            options_.maxQueuedBytes);
    }
    if (refusal.empty()) {
      queuedBytes_ += size;
      setGauge(counters_.queuedBytes, queuedBytes_);
      job.bytes = size;
      // Only the sender that finds the inbox empty posts a `drain`. Later ones rely on that drain,
      // which takes the whole inbox at once.
      post = inbox_.empty();
      inbox_.push_back(std::move(job));
    } else {
      // Moved out so that it is failed after the lock is dropped: `release` takes the same
      // non-recursive mutex.
      refused.emplace(std::move(job));
    }
  }
  if (refused) {
    release(refused->key, 0);
    failAll(*refused->msg, refused->receivers, refusal);
    return;
  }
  if (post) asio::post(io_, [this] { drain(); });
}

// Locks `mutex_` itself, so callers must not hold it.
void Outbox::release(const std::string& key, std::size_t bytes, std::size_t messages) {
  std::lock_guard lock(mutex_);
  // Clamped, so the unsigned total cannot wrap below zero.
  queuedBytes_ -= std::min(bytes, queuedBytes_);
  setGauge(counters_.queuedBytes, queuedBytes_);
  const auto it = gates_.find(key);
  if (it == gates_.end()) return;
  const std::size_t n = std::min(messages, it->second.pending);
  if (n > 0) {
    it->second.pending -= n;
    queuedMessages_ -= n;
    setGauge(counters_.queuedMessages, queuedMessages_);
  }
  // A gate whose destination is still down outlives its last message, so that senders keep failing
  // fast.
  if (it->second.pending == 0 && it->second.downUntil <= platformNow()) gates_.erase(it);
}

void Outbox::drain() {
  {
    std::lock_guard lock(mutex_);
    // The lock is held just for the swap. `draining_` was left empty but keeps its storage, which
    // becomes the new inbox.
    draining_.swap(inbox_);
  }
  std::vector<std::shared_ptr<Destination>> touched;
  for (auto& job : draining_) {
    if (shuttingDown_) {
      failJob(job, kStopping);
      continue;
    }
    auto& d = destinations_[job.key];
    if (!d) {
      d = std::make_shared<Destination>();
      d->key = job.key;
      d->urls = job.urls;
    }
    // Tested before the push, so a destination is listed once however many jobs arrive for it. One
    // that already had jobs queued is not pumped from here.
    if (d->queue.empty()) touched.push_back(d);
    d->queue.push_back(std::move(job));
  }
  draining_.clear();
  for (auto& d : touched) pump(d);
  // `forgetIfUnused` leaves destinations that are still down; those whose time has since passed
  // are removed here.
  if (destinations_.size() > kSweepAbove) {
    const std::int64_t now = platformNow();
    for (auto it = destinations_.begin(); it != destinations_.end();) {
      const Destination& d = *it->second;
      if (d.queue.empty() && d.connections.empty() && !d.waiting && d.downUntil <= now) {
        it = destinations_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Outbox::pump(const std::shared_ptr<Destination>& d) {
  if (shuttingDown_) {
    failQueue(*d, kStopping);
    return;
  }
  if (d->connections.empty() && d->downUntil > platformNow()) {
    // Taken before the destination was found down.
    failQueue(*d, d->downReason);
    return;
  }
  // Held messages wait for the next try.
  if (d->waiting) return;
  bool connecting = false;
  for (std::size_t i = 0; i < d->connections.size() && !d->queue.empty(); ++i) {
    // The copy keeps the connection alive even if the call takes it out of the vector.
    const auto c = d->connections[i];
    if (c->canTake()) {
      c->take(d->queue);
    } else if (c->state() == ClientConnection::State::Connecting) {
      connecting = true;
    }
  }
  // One more connection while requests wait and none is coming up.
  if (!d->queue.empty() && !connecting &&
      d->connections.size() < options_.connectionsPerDestination) {
    // At most one connection is opened per call, and none while another is still connecting.
    if (makeRoomForConnection()) {
      auto c = std::make_shared<ClientSocket>(io_, *this, d, client_);
      d->connections.push_back(c);
      setGauge(counters_.connectionsOut, ++connections_);
      bump(counters_.connectAttempts);
      c->connect();
    } else if (d->connections.empty()) {
      // With other connections open, the queue simply waits for them. Without any, nothing would
      // pick it up, so it fails.
      failQueue(*d,
                fmt::format("too many connections: {} outgoing connections are busy (at most {})",
                            connections_, options_.maxOutgoingConnections));
    }
  }
  forgetIfUnused(d);
}

// Below the bound on connections, or brought below it by closing the
// least recently used idle connection.
bool Outbox::makeRoomForConnection() {
  if (connections_ < options_.maxOutgoingConnections) return true;
  std::shared_ptr<ClientSocket> oldest;
  for (const auto& [key, d] : destinations_) {
    for (const auto& c : d->connections) {
      if (c->idle() && (!oldest || c->lastUsed() < oldest->lastUsed())) oldest = c;
    }
  }
  if (!oldest) return false;
  // Closed after the scan, as closing may change the containers being walked. The count is then
  // read again, because it falls only through `connectionClosed`.
  oldest->close();
  return connections_ < options_.maxOutgoingConnections;
}

void Outbox::settle(const std::shared_ptr<Destination>& d, ClientEvents& events) {
  if (!events.delivered.empty()) {
    // One release for all that were answered: they share the destination.
    d->backoffMillis = 0;
    std::size_t bytes = 0;
    for (const auto& job : events.delivered) bytes += job.bytes;
    bump(counters_.delivered, events.delivered.size());
    release(d->key, bytes, events.delivered.size());
  }
  for (auto& [job, reason] : events.failed) failJob(job, reason);
  if (events.retried != 0) bump(counters_.retried, events.retried);
  // Walked backwards to keep the order: requeued 1, 2 before a queued 3 gives 1, 2, 3. This comes
  // before `connectFailed`, so that these jobs are held or failed with the rest.
  for (auto it = events.requeued.rbegin(); it != events.requeued.rend(); ++it) {
    d->queue.push_front(std::move(*it));
  }
  if (events.unreachable) {
    bump(counters_.connectFailures);
    connectFailed(d, *events.unreachable);
  }
  pump(d);
}

void Outbox::forgetIfUnused(const std::shared_ptr<Destination>& d) {
  if (!d->queue.empty() || !d->connections.empty() || d->waiting || d->downUntil > platformNow()) {
    return;
  }
  const auto it = destinations_.find(d->key);
  // The entry is compared too, since a caller may still hold an old destination whose key now
  // belongs to a newer one.
  if (it != destinations_.end() && it->second == d) destinations_.erase(it);
}

void Outbox::connectFailed(const std::shared_ptr<Destination>& d, const std::string& reason) {
  // Other connections, working or still coming up, take the queue.
  if (!d->connections.empty()) return;
  if (options_.deliveryTimeoutMillis > 0) {
    hold(d, reason);
    return;
  }
  d->downUntil = platformNow() + options_.failFastMillis;
  d->downReason = reason;
  {
    std::lock_guard lock(mutex_);
    // The gate must learn this before `failQueue` runs: the release of the last message would
    // otherwise erase it, and senders would not find the destination down.
    const auto it = gates_.find(d->key);
    if (it != gates_.end()) {
      it->second.downUntil = d->downUntil;
      it->second.downReason = reason;
    }
  }
  failQueue(*d, reason);
  forgetIfUnused(d);
}

// With a delivery timeout: keeps the messages of a destination that could
// not be reached for another try after a pause, failing those whose time
// is up.
void Outbox::hold(const std::shared_ptr<Destination>& d, const std::string& reason) {
  d->heldReason = reason;
  // Zero means no failure since the last success, so the pause starts afresh at 100 ms.
  d->backoffMillis = d->backoffMillis == 0 ? kFirstBackoffMillis
                                           : std::min(d->backoffMillis * 2, kMaxBackoffMillis);
  // Must come before `scheduleRetry`, which reads the front of the queue and so needs it not to be
  // empty.
  expireHeld(*d);
  if (d->queue.empty()) {
    d->backoffMillis = 0;
    forgetIfUnused(d);
    return;
  }
  scheduleRetry(d);
}

void Outbox::expireHeld(Destination& d) {
  const std::int64_t now = platformNow();
  std::deque<Job> expired;
  // Stops at the first job with time left; jobs behind it are not examined.
  while (!d.queue.empty() && d.queue.front().expires <= now) {
    expired.push_back(std::move(d.queue.front()));
    d.queue.pop_front();
  }
  if (expired.empty()) return;
  const std::string why =
      fmt::format("{}; gave up after {} ms of tries", d.heldReason, options_.deliveryTimeoutMillis);
  for (auto& job : expired) failJob(job, why);
}

void Outbox::scheduleRetry(const std::shared_ptr<Destination>& d) {
  if (!d->retry) d->retry = std::make_unique<asio::steady_timer>(io_);
  // The next try, or sooner when the first held message's time is up.
  const std::int64_t untilExpiry = d->queue.front().expires - platformNow();
  // With a pause of 800 ms and 300 ms left for the first message, the timer runs 300 ms. The floor
  // of 1 covers a message whose time has just run out.
  const std::int64_t pause = std::max<std::int64_t>(1, std::min(d->backoffMillis, untilExpiry));
  d->waiting = true;
  d->retry->expires_after(std::chrono::milliseconds(pause));
  // The handler's copy of `d` keeps the destination, and the timer it owns, alive until the
  // handler has run.
  d->retry->async_wait([this, d](const error_code& ec) {
    // A cancelled wait reports an error; the flag covers a handler that was already due when
    // `shutdown` ran.
    if (ec || shuttingDown_) return;
    d->waiting = false;
    expireHeld(*d);
    pump(d);
  });
}

void Outbox::failJob(Job& job, std::string_view reason) {
  // Released first, so that the message no longer counts against the bounds when the platform
  // hears of the failure.
  release(job.key, job.bytes);
  failAll(*job.msg, job.receivers, reason);
}

void Outbox::failQueue(Destination& d, std::string_view reason) {
  // Failing a message may queue new ones elsewhere, never on `d` directly.
  std::deque<Job> jobs;
  jobs.swap(d.queue);
  // Copied because `reason` may view a string inside `d`, as `pump` does with `downReason`, which
  // could change while messages fail back.
  const std::string why(reason);
  for (auto& job : jobs) failJob(job, why);
}

void Outbox::shutdown() {
  // Set first, so that a `pump` or `drain` from here on fails jobs instead of opening connections.
  shuttingDown_ = true;
  {
    std::lock_guard lock(mutex_);
    draining_.swap(inbox_);
  }
  for (auto& job : draining_) failJob(job, kStopping);
  draining_.clear();
  // Both this list and the connections below are copies, because aborting may remove entries from
  // the originals.
  std::vector<std::shared_ptr<Destination>> all;
  for (auto& entry : destinations_) all.push_back(entry.second);
  for (auto& d : all) {
    if (d->retry) d->retry->cancel();
    d->waiting = false;
    const auto connections = d->connections;
    for (auto& c : connections) c->abort(kStoppingUnanswered);
    // Comes after the aborts, so it also takes whatever they left in the queue.
    failQueue(*d, kStopping);
  }
}

}  // namespace vemo::transport::http
