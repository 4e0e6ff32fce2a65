// The transport's sending side (see Outbox.h).
#include "transport/http/Outbox.h"

#include <fmt/format.h>

#include <atomic>

#include "runtime/TransportHost.h"
#include "transport/http/ClientSocket.h"
#include "transport/wire/Message.h"

namespace vemo::transport::http {
namespace {

using lang::acl::ACLMessage;

// Remembered destinations past which unused ones are forgotten.
constexpr std::size_t kSweepAbove = 1024;

// What a sending thread last learnt of a destination that refuses
// connections: until `until`, messages to it fail at once, and threads that
// know it need not take the outbox's lock to find out (a million pings to
// a dead host at start-up otherwise queue on that lock).
struct KnownDown {
  std::uint64_t outbox = 0;
  std::string key;
  std::int64_t until = kNever;
  std::string reason;
};
thread_local KnownDown knownDown;
std::atomic<std::uint64_t> nextOutboxId{1};

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

}  // namespace

Outbox::Outbox(const HttpTransport::Options& options, Counters& counters, asio::io_context& io)
    : id_(nextOutboxId.fetch_add(1, std::memory_order_relaxed)),
      options_(options),
      counters_(counters),
      io_(io) {
  client_.connectTimeoutMillis = options.connectTimeoutMillis;
  client_.requestTimeoutMillis = options.requestTimeoutMillis;
  client_.idleMillis = options.clientIdleMillis;
  client_.pipelineDepth = options.pipelineDepth;
}

Outbox::~Outbox() = default;

void Outbox::start(runtime::TransportHost& platform) {
  platform_ = &platform;
  std::lock_guard lock(mutex_);
  accepting_ = true;
}

void Outbox::stopAccepting() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
}

bool Outbox::idle() const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, gate] : gates_) {
    if (gate.pending != 0) return false;
  }
  return true;
}

std::int64_t Outbox::platformNow() const { return platform_->clock().nowMillis(); }

void Outbox::failAll(const ACLMessage& msg, const std::vector<core::AID>& receivers,
                     std::string_view reason) {
  bump(counters_.failed);
  if (platform_ == nullptr) return;
  for (const auto& r : receivers) platform_->failBack(msg, r, reason);
}

void Outbox::send(std::unique_ptr<ACLMessage> msg, std::vector<core::AID> receivers,
                  std::string_view platformName) {
  if (!msg || receivers.empty()) return;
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
  std::string key = joined(*addresses, " ");
  if (knownDown.outbox == id_ && knownDown.key == key && platformNow() < knownDown.until) {
    bump(counters_.failedFast);
    failAll(*msg, receivers, knownDown.reason);
    return;
  }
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
      if (inserted) {
        auto parsed = std::make_shared<std::vector<Url>>();
        for (const auto& a : *addresses) {
          if (auto url = parseUrl(a)) parsed->push_back(std::move(*url));
        }
        gate.urls = std::move(parsed);
      }
      if (gate.urls->empty()) {
        refusal = fmt::format("no usable address for platform {}: {} (an http:// URL is needed)",
                              platformName, key);
        if (gate.pending == 0) gates_.erase(it);
      } else if (gate.downUntil > platformNow()) {
        refusal = gate.downReason;
        fast = true;
        knownDown = KnownDown{id_, key, gate.downUntil, gate.downReason};
      } else if (gate.pending >= options_.queueLimit) {
        refusal = fmt::format("queue full: {} messages wait for {}", gate.pending, key);
      } else {
        ++gate.pending;
        urls = gate.urls;
      }
    }
  }
  if (!urls) {
    if (fast) bump(counters_.failedFast);
    failAll(*msg, receivers, refusal);
    return;
  }

  Job job;
  job.key = std::move(key);
  job.urls = std::move(urls);
  try {
    auto encoded = wire::encodeMessage(*msg, receivers);
    job.contentType = std::move(encoded.contentType);
    job.body = std::move(encoded.body);
  } catch (const std::exception& e) {
    release(job.key);
    failAll(*msg, receivers, fmt::format("cannot encode the message: {}", e.what()));
    return;
  }
  job.msg = std::move(msg);
  job.receivers = std::move(receivers);

  bool post = false;
  bool stoppedMeanwhile = false;
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) {
      stoppedMeanwhile = true;
    } else {
      post = inbox_.empty();
      inbox_.push_back(std::move(job));
    }
  }
  if (stoppedMeanwhile) {
    release(job.key);
    failAll(*job.msg, job.receivers, "the transport is not running");
    return;
  }
  if (post) asio::post(io_, [this] { drain(); });
}

void Outbox::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = gates_.find(key);
  if (it == gates_.end()) return;
  if (it->second.pending > 0) --it->second.pending;
  if (it->second.pending == 0 && it->second.downUntil <= platformNow()) gates_.erase(it);
}

void Outbox::drain() {
  {
    std::lock_guard lock(mutex_);
    draining_.swap(inbox_);
  }
  std::vector<std::shared_ptr<Destination>> touched;
  for (auto& job : draining_) {
    if (shuttingDown_) {
      failJob(job, "the transport stopped");
      continue;
    }
    auto& d = destinations_[job.key];
    if (!d) {
      d = std::make_shared<Destination>();
      d->key = job.key;
      d->urls = job.urls;
    }
    if (d->queue.empty()) touched.push_back(d);
    d->queue.push_back(std::move(job));
  }
  draining_.clear();
  for (auto& d : touched) pump(d);
  if (destinations_.size() > kSweepAbove) {
    const std::int64_t now = platformNow();
    for (auto it = destinations_.begin(); it != destinations_.end();) {
      const Destination& d = *it->second;
      if (d.queue.empty() && d.connections.empty() && d.downUntil <= now) {
        it = destinations_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Outbox::pump(const std::shared_ptr<Destination>& d) {
  if (shuttingDown_) {
    failQueue(*d, "the transport stopped");
    return;
  }
  if (d->connections.empty() && d->downUntil > platformNow()) {
    // Taken before the destination was found down.
    failQueue(*d, d->downReason);
    return;
  }
  bool connecting = false;
  for (std::size_t i = 0; i < d->connections.size() && !d->queue.empty(); ++i) {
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
    auto c = std::make_shared<ClientSocket>(io_, *this, d, client_);
    d->connections.push_back(c);
    bump(counters_.connectAttempts);
    c->connect();
  }
  forgetIfUnused(d);
}

void Outbox::settle(const std::shared_ptr<Destination>& d, ClientEvents& events) {
  for (auto& job : events.delivered) {
    bump(counters_.delivered);
    release(job.key);
  }
  for (auto& [job, reason] : events.failed) failJob(job, reason);
  if (events.retried != 0) bump(counters_.retried, events.retried);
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
  if (!d->queue.empty() || !d->connections.empty() || d->downUntil > platformNow()) return;
  const auto it = destinations_.find(d->key);
  if (it != destinations_.end() && it->second == d) destinations_.erase(it);
}

void Outbox::connectFailed(const std::shared_ptr<Destination>& d, const std::string& reason) {
  // Other connections, working or still coming up, take the queue.
  if (!d->connections.empty()) return;
  d->downUntil = platformNow() + options_.failFastMillis;
  d->downReason = reason;
  {
    std::lock_guard lock(mutex_);
    const auto it = gates_.find(d->key);
    if (it != gates_.end()) {
      it->second.downUntil = d->downUntil;
      it->second.downReason = reason;
    }
  }
  failQueue(*d, reason);
  forgetIfUnused(d);
}

void Outbox::failJob(Job& job, std::string_view reason) {
  release(job.key);
  failAll(*job.msg, job.receivers, reason);
}

void Outbox::failQueue(Destination& d, std::string_view reason) {
  // Failing a message may queue new ones elsewhere, never on `d` directly.
  std::deque<Job> jobs;
  jobs.swap(d.queue);
  const std::string why(reason);
  for (auto& job : jobs) failJob(job, why);
}

void Outbox::shutdown() {
  shuttingDown_ = true;
  {
    std::lock_guard lock(mutex_);
    draining_.swap(inbox_);
  }
  for (auto& job : draining_) failJob(job, "the transport stopped");
  draining_.clear();
  std::vector<std::shared_ptr<Destination>> all;
  for (auto& entry : destinations_) all.push_back(entry.second);
  for (auto& d : all) {
    const auto connections = d->connections;
    for (auto& c : connections) c->abort("the transport stopped before an answer came");
    failQueue(*d, "the transport stopped");
  }
}

}  // namespace vemo::transport::http
