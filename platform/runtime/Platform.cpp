// Platform: its agents' registration, its life cycle, and runs by hand.
#include "vemo/runtime/Platform.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/Context.h"
#include "runtime/Delivery.h"
#include "runtime/Diagnostics.h"
#include "runtime/Directory.h"
#include "runtime/RuntimeState.h"
#include "runtime/Shard.h"

namespace vemo::runtime {

using lang::acl::ACLMessage;

namespace {

// Passes before `runDue` gives up on work that keeps asking to run "soon".
constexpr int kMaxPassesPerInstant = 64;

// Throws on the first character that is not allowed, so a bad name is refused before
// `registerAgent` has changed the agent or the directory.
void checkName(std::string_view name) {
  if (name.empty()) throw std::invalid_argument("an agent name must not be empty");
  for (const char c : name) {
    // As unsigned, or the bytes of a multi-byte UTF-8 character would be negative where char is
    // signed, and would fail the `u <= ' '` test as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '@' || u <= ' ' || u == 0x7F || c == '(' || c == ')' || c == '"') {
      throw std::invalid_argument(fmt::format(
          "invalid agent name \"{}\": it may not hold '@', quotes, parentheses, spaces or "
          "control characters",
          name));
    }
  }
}

}  // namespace

Transport::~Transport() = default;

void writeDiagnosticLine(std::string_view line) {
  // Formatted whole, newline included, before writing, so that a line normally goes out in one
  // call and lines from several threads seldom mix.
  std::string out = fmt::format("vemo: {}\n", line);
  std::string_view rest = out;
  while (!rest.empty()) {
    // A write may take only part of the line; the loop goes on with the rest. On an error the
    // remainder is dropped, there being nowhere left to report it.
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Adds up the buckets until they hold `fraction` of the runs and returns that bucket's index. With
// 10 runs in buckets {7, 2, 1} and a fraction of 0.9 the target is 9; the sum is 7, then 9, so the
// result is 1.
std::int64_t LatenessStats::percentile(double fraction) const {
  if (runs == 0) return 0;
  const auto target = static_cast<std::uint64_t>(fraction * static_cast<double>(runs));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < histogram.size(); ++i) {
    seen += histogram[i];
    // `seen > 0` matters when the target is 0: leading empty buckets are passed over instead of
    // answering 0 at once.
    if (seen >= target && seen > 0) return static_cast<std::int64_t>(i);
  }
  // Reached when the buckets together hold fewer runs than the target, so the largest lateness
  // seen stands in.
  return maxMillis;
}

Platform::Platform(PlatformOptions options, std::shared_ptr<Clock> clock,
                   std::shared_ptr<TraceSink> trace)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      trace_(std::move(trace)),
      directory_(std::make_unique<detail::Directory>()) {
  // The defaults are filled in first, because the diagnostics built below take `*clock_` and the
  // sink by value or reference at once.
  if (!clock_) clock_ = std::make_shared<SteadyClock>();
  if (!trace_) trace_ = FdTraceSink::standardOutput();
  if (!options_.diagnostics) options_.diagnostics = writeDiagnosticLine;
  diagnostics_ = std::make_unique<detail::Diagnostics>(options_.diagnostics, *clock_,
                                                       options_.diagnosticsPerSecond);
  delivery_ = std::make_unique<detail::Delivery>(*this, *directory_);
  unsigned n = options_.threads != 0 ? options_.threads : std::thread::hardware_concurrency();
  // `hardware_concurrency` may return 0 when the count is unknown; `addAgent` divides by the
  // number of shards, so there must be one at least.
  n = std::max(n, 1u);
  options_.threads = n;
  shards_.reserve(n);
  for (unsigned i = 0; i < n; ++i) shards_.push_back(std::make_unique<detail::Shard>(*this, i));
}

Platform::~Platform() {
  stop();
  // Agents go before the directory that names them.
  shards_.clear();
}

void Platform::setTransport(std::shared_ptr<Transport> transport) {
  // Refused once running, because the shards' threads may then be using the transport and the
  // addresses changed here.
  if (running_) throw std::logic_error("setTransport: the platform is already running");
  transport_ = std::move(transport);
  addresses_.clear();
  if (transport_) {
    transport_->start(*delivery_);
    // Asked for only after `start`. With a null transport the list stays empty, and delivery is
    // told of both below.
    addresses_ = transport_->localAddresses();
  }
  delivery_->setTransport(transport_.get(), addresses_);
}

TransportHost& Platform::transportHost() noexcept { return *delivery_; }

core::Agent& Platform::registerAgent(std::string localName, core::Agent& agent,
                                     std::shared_ptr<const core::Arguments> arguments,
                                     detail::Shard& shard) {
  checkName(localName);
  using detail::StateAccess;
  // Name and shard must be set before the insert: the directory hashes the name, views it in the
  // agent from then on, and opens the route with the shard's `routeHome()`. Once inserted, the
  // agent can be found by other threads.
  StateAccess::localName(agent) = std::move(localName);
  StateAccess::arguments(agent) = std::move(arguments);
  detail::AgentRuntime& state = StateAccess::of(agent);
  state.shard = &shard;
  if (!directory_->insert(agent)) {
    throw std::invalid_argument(
        fmt::format("an agent named \"{}\" already exists", agent.getLocalName()));
  }
  return agent;
}

core::Agent& Platform::addAgent(std::string localName, std::unique_ptr<core::Agent> agent,
                                std::shared_ptr<const core::Arguments> arguments) {
  if (!agent) throw std::invalid_argument("addAgent: no agent given");
  // Agents added one after the other share a shard in runs of a few dozen:
  // neighbours that message each other (a ring, say) then mostly do so
  // without crossing threads, and many agents still spread evenly.
  constexpr std::size_t kRun = 64;
  // The counter is divided into runs of 64: with 4 shards, agents 0 to 63 go to shard 0, 64 to 127
  // to shard 1, and agent 256 is back at shard 0. Relaxed order is enough, as only distinct
  // counter values matter.
  const std::size_t index =
      nextShard_.fetch_add(1, std::memory_order_relaxed) / kRun % shards_.size();
  detail::Shard& shard = *shards_[index];
  // Throws while `agent` is still owned here, so a refused agent is destroyed with the parameter.
  // The reference is kept because the pointer is moved away on the next line.
  core::Agent& ref = registerAgent(std::move(localName), *agent, std::move(arguments), shard);
  shard.postAdded(std::move(agent));
  return ref;
}

// Splits the indexes into one contiguous range per shard, each created by its own thread, with the
// caller taking the first. `make` is therefore called from several threads at once and must allow
// that. A failure ends only its own range; agents registered by then stay.
void Platform::addAgents(std::size_t count, const std::function<NewAgent(std::size_t)>& make,
                         const std::function<void(std::size_t)>& progress) {
  const std::size_t parts = std::min(shards_.size(), std::max<std::size_t>(count, 1));
  std::atomic<std::size_t> made{0};
  // The first failure of each range; the ranges are in index order.
  std::vector<std::exception_ptr> failure(parts);
  const auto createRange = [&](std::size_t part) {
    detail::Shard& shard = *shards_[part];
    // Neighbouring ranges share their bound, so none overlaps or leaves a gap: 10 agents in 4
    // parts give 0-2, 2-5, 5-7 and 7-10, ends excluded.
    const std::size_t begin = count * part / parts;
    const std::size_t end = count * (part + 1) / parts;
    std::vector<std::unique_ptr<core::Agent>> batch;
    batch.reserve(std::min<std::size_t>(end - begin, 4096));
    // Made a group at a time, the directory entries that the group's
    // inserts look at first asked for before the first insert: each is a
    // cache miss in a large directory, and so they overlap.
    constexpr std::size_t kGroup = 16;
    std::array<NewAgent, kGroup> group;
    for (std::size_t i = begin; i < end && !failure[part];) {
      const std::size_t n = std::min(kGroup, end - i);
      std::size_t ready = 0;
      try {
        for (; ready < n; ++ready) {
          group[ready] = make(i + ready);
          if (!group[ready].agent) throw std::invalid_argument("addAgents: no agent given");
          directory_->prefetch(group[ready].localName);
        }
      } catch (...) {
        // Does not leave the loop yet: the `ready` agents made before the failure are still
        // registered below.
        failure[part] = std::current_exception();
      }
      // Registered in order; a failure here comes before one in make.
      for (std::size_t k = 0; k < ready; ++k) {
        NewAgent& spec = group[k];
        try {
          registerAgent(std::move(spec.localName), *spec.agent, std::move(spec.arguments), shard);
        } catch (...) {
          // Replaces a failure of `make` from the same group, since this agent's index is lower.
          failure[part] = std::current_exception();
          break;
        }
        batch.push_back(std::move(spec.agent));
        // Handed over in batches: one lock of the shard's inbox for many.
        if (batch.size() == 4096) {
          shard.postAdded(std::move(batch));
          batch.clear();
          made.fetch_add(4096, std::memory_order_relaxed);
        }
      }
      // Frees what a failed registration left in the group, so that no agent or argument outlives
      // its turn.
      for (NewAgent& spec : group) spec = NewAgent{};
      i += n;
    }
    // Counted before the move empties the batch. The remainder is handed over after a failure too:
    // its agents are already in the directory, which must not name destroyed ones.
    made.fetch_add(batch.size(), std::memory_order_relaxed);
    if (!batch.empty()) shard.postAdded(std::move(batch));
  };

  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = parts - 1;
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  for (std::size_t part = 1; part < parts; ++part) {
    threads.emplace_back([&, part] {
      createRange(part);
      std::lock_guard lock(mutex);
      --running;
      finished.notify_one();
    });
  }
  createRange(0);
  {
    std::unique_lock lock(mutex);
    while (running != 0) {
      // Called on the caller's thread with `mutex` held, so a range that ends meanwhile waits for
      // it. It is not called if the other ranges are done by the time the first one is.
      if (progress) progress(made.load(std::memory_order_relaxed));
      finished.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  for (auto& t : threads) t.join();
  // Read after the joins, so every slot is final. The failure of the lowest range is thrown and
  // later ones are dropped.
  for (std::size_t part = 0; part < parts; ++part) {
    if (failure[part]) std::rethrow_exception(failure[part]);
  }
}

void Platform::startAgents() {
  for (auto& shard : shards_) shard->postStartEnabled();
}

std::size_t Platform::agentCount() const noexcept { return directory_->size(); }

std::size_t Platform::startedAgents() const noexcept {
  std::size_t n = 0;
  for (const auto& shard : shards_) n += shard->setupsDone();
  return n;
}

void Platform::reserveAgents(std::size_t n) { directory_->reserve(n); }

void Platform::start() {
  if (running_) return;
  running_ = true;
  for (auto& shard : shards_) shard->startThread();
}

void Platform::stop() {
  if (stopped_) return;
  // Set first, so that the destructor's call does nothing after an explicit stop.
  stopped_ = true;
  delivery_->refuseInbound();
  if (running_) {
    if (options_.stopGraceMillis > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.stopGraceMillis));
    }
    for (auto& shard : shards_) shard->stopThread();
    running_ = false;
  }
  // Only the transport's thread may still deliver from here on; a message
  // for an agent here is now returned or counted instead of queued.
  delivery_->closeLocal();
  const auto giveBack = [this](const core::AID& receiver, std::unique_ptr<ACLMessage> msg) {
    delivery_->returnAtStop(std::move(msg), receiver);
  };
  // Drained before the transport is flushed, so that failures addressed to other hosts can still
  // go out through it.
  for (auto& shard : shards_) shard->takeQueued(giveBack);
  if (transport_) {
    transport_->flush(options_.stopFlushMillis);
    transport_->stop();
  }
  // What reached a queue while the transport stopped can no longer go back.
  delivery_->closeTransport();
  for (auto& shard : shards_) shard->takeQueued(giveBack);
  if (const auto counts = delivery_->stopCounts(); counts.returned + counts.kept != 0) {
    report(fmt::format(
        "stopping: {} queued messages went back to their senders as failures (platform "
        "stopping); {} could not, their senders being agents of this host, stopped too, or none",
        counts.returned, counts.kept));
  }
  trace_->flush();
  // Last, so that the report above is included.
  diagnostics_->flush();
}

void Platform::runDue() {
  detail::ContextGuard context(this);
  for (int pass = 0; pass < kMaxPassesPerInstant; ++pass) {
    bool more = false;
    // `|=` does not short-circuit: every shard gets its round in each pass. Work in one shard may
    // wake an earlier one, so only a whole pass without more ends the loop.
    for (auto& shard : shards_) more |= shard->runRound();
    if (!more) return;
  }
}

// Steps the clock from one due time to the next instead of by fixed amounts, so each piece of work
// runs at its own instant. From 100 to 150 with work due at 130, it runs at 100, 130 and 150.
void Platform::runUntil(std::int64_t clockMillis, ManualClock& clock) {
  runDue();
  for (;;) {
    const std::int64_t now = clock.nowMillis();
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (auto& shard : shards_) next = std::min(next, shard->nextDueClock());
    // Work still runnable at this instant moves on by a millisecond.
    if (next <= now) next = now + 1;
    // Also ends the loop when no shard has anything due, as `next` then keeps its initial maximum.
    if (next > clockMillis) break;
    clock.set(next);
    runDue();
  }
  if (clock.nowMillis() < clockMillis) {
    clock.set(clockMillis);
    runDue();
  }
}

bool Platform::isLocal(const core::AID& aid) const noexcept { return delivery_->isLocal(aid); }

const core::AID& Platform::amsAID() const noexcept { return delivery_->amsAID(); }

void Platform::deliver(std::unique_ptr<ACLMessage> msg) { delivery_->deliver(std::move(msg)); }

Platform::LocalDelivery Platform::deliverLocal(std::string_view localName,
                                               std::unique_ptr<ACLMessage>& msg) {
  return delivery_->deliverLocal(localName, msg);
}

void Platform::failBack(const ACLMessage& failed, const core::AID& receiver,
                        std::string_view reason) {
  delivery_->failBack(failed, receiver, reason);
}

void Platform::report(std::string_view line) const { diagnostics_->write(line); }

void Platform::resetLatenessMax() noexcept {
  for (auto& shard : shards_) shard->resetLatenessMax();
}

// Each shard adds its figures to one total. They are read in turn, so with threads running the sum
// is not a picture of a single moment.
LatenessStats Platform::lateness() const {
  LatenessStats stats;
  for (const auto& shard : shards_) shard->addLateness(stats);
  return stats;
}

}  // namespace vemo::runtime
