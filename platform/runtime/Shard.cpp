// Shard: a worker's round (inbox, time, setups, steps), scheduling of
// behaviours, removal of failed agents, and the worker thread.
#include "runtime/Shard.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include "runtime/Context.h"
#include "runtime/Delivery.h"
#include "runtime/Directory.h"
#include "runtime/Routes.h"
#include "runtime/Wake.h"
#include "vemo/runtime/Platform.h"

namespace vemo::runtime::detail {
namespace {

// Setups run per round, so that a host starting a million agents still
// serves the waits of those already started: at least this many, and then
// on for as long as the steps of the round before took. The agents already
// started, whose behaviours run again and again, so get at most about half
// of the worker while others still wait for setup(), however many have
// started; with fewer steps than that, setups take the rest.
constexpr std::size_t kMinSetupsPerRound = 1024;
// Setups between readings of the clock against that budget.
constexpr std::size_t kSetupsPerClockReading = 64;
// Steps between fresh clock readings for the lateness figures.
constexpr std::size_t kStepsPerClockReading = 64;
constexpr unsigned kRoundsPerClockReading = 16;
// How long a worker that just passed work to another shard, or got some
// from one, looks for more before it sleeps: longer than the ring's token
// takes to come back after a run of hops on the other shard (a shard's
// range of a thousand agents takes about 100 us); a sleep and a wake on
// this machine cost about as much as that run.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(500);

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Shard::Shard(Platform& platform, unsigned index)
    : platform_(platform), index_(index), lastClock_(platform.clock().nowMillis()) {}

Shard::~Shard() { stopThread(); }

void Shard::postAdded(std::unique_ptr<core::Agent> agent) {
  std::lock_guard lock(mutex_);
  added_.push_back(std::move(agent));
  inboxPending_.store(true, std::memory_order_release);
  if (sleeping_) wakeup_.notify_one();
}

void Shard::postAdded(std::vector<std::unique_ptr<core::Agent>> agents) {
  std::lock_guard lock(mutex_);
  if (added_.empty()) {
    added_ = std::move(agents);
  } else {
    added_.insert(added_.end(), std::make_move_iterator(agents.begin()),
                  std::make_move_iterator(agents.end()));
  }
  inboxPending_.store(true, std::memory_order_release);
  if (sleeping_) wakeup_.notify_one();
}

void Shard::postStartEnabled() {
  std::lock_guard lock(mutex_);
  startEnabled_ = true;
  inboxPending_.store(true, std::memory_order_release);
  if (sleeping_) wakeup_.notify_one();
}

Shard*& Shard::running() noexcept {
  thread_local Shard* shard [[gnu::tls_model("initial-exec")]] = nullptr;
  return shard;
}

void Shard::postWake(core::Agent& agent) {
  if (running() == this) {
    wake::clear(StateAccess::of(agent));
    wakeMessageWaiters(agent);
    return;
  }
  Shard* from = running();
  if (from != nullptr) from->crossed_ = true;
  bool sleeping = false;
  {
    std::lock_guard lock(mutex_);
    wakes_.push_back(&agent);
    if (from != nullptr) wakesFromShards_ = true;
    inboxPending_.store(true, std::memory_order_release);
    sleeping = sleeping_;
  }
  // Notified after the unlock: a worker woken while the lock is still held
  // would block on it at once, and be woken a second time by the unlock (on
  // one core, two more switches per wake). The inbox changed under the
  // lock, so the sleeper's predicate cannot miss it.
  if (sleeping) wakeup_.notify_one();
}

void Shard::addBehaviour(core::Agent& agent, std::unique_ptr<Behaviour> b) {
  Behaviour* raw = b.get();
  StateAccess::of(agent).behaviours.push_back(std::move(b));
  ready_.push_back(raw);
}

void Shard::takeQueued(
    const std::function<void(const core::AID&, std::unique_ptr<lang::acl::ACLMessage>)>& take) {
  std::vector<core::Agent*> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& a : added_) all.push_back(a.get());
  }
  for (auto& a : agents_) {
    if (a) all.push_back(a.get());
  }
  for (core::Agent* agent : all) {
    Mailbox& mailbox = StateAccess::of(*agent).mailbox;
    if (mailbox.size() == 0) continue;
    const core::AID self(agent->getName(), true);
    while (auto m = mailbox.pop()) take(self, std::move(m));
  }
}

void Shard::drainInbox() {
  if (!inboxPending_.load(std::memory_order_acquire)) return;
  // The inbox's wakes and tasks trade buffers with these: a steady stream
  // of wakes allocates nothing. Added agents come in bulk, once.
  std::vector<std::unique_ptr<core::Agent>> added;
  std::vector<core::Agent*>& wakes = drainWakes_;
  std::vector<std::function<void()>>& tasks = drainTasks_;
  bool startEnabled = false;
  bool fromShards = false;
  {
    std::lock_guard lock(mutex_);
    added.swap(added_);
    wakes.swap(wakes_);
    fromShards = std::exchange(wakesFromShards_, false);
    tasks.swap(tasks_);
    startEnabled = startEnabled_;
    inboxPending_.store(false, std::memory_order_relaxed);
  }
  for (auto& a : added) {
    StateAccess::of(*a).slot = static_cast<std::uint32_t>(agents_.size());
    if (startSeen_) toStart_.push_back(a.get());
    agents_.push_back(std::move(a));
  }
  if (startEnabled && !startSeen_) {
    startSeen_ = true;
    for (auto& a : agents_) {
      if (StateAccess::of(*a).state == AgentState::Added) toStart_.push_back(a.get());
    }
  }
  // Spinning for more pays where work passes between workers; a message
  // from another host comes tens of microseconds after the last one, and a
  // spin then only takes the core from the thread that reads the network.
  if (fromShards) crossed_ = true;
  for (core::Agent* a : wakes) {
    if (StateAccess::of(*a).state == AgentState::Removed) continue;
    wake::clear(StateAccess::of(*a));
    wakeMessageWaiters(*a);
  }
  // Every wake posted for a removed agent was queued before its removal
  // finished, so none can still refer to the graveyard after this drain.
  graveyard_.clear();
  // After the clear: an agent removed by a task stays in the graveyard
  // until the next drain has seen the wakes posted before its removal.
  for (auto& task : tasks) task();
  wakes.clear();
  tasks.clear();
}

std::uint64_t Shard::wheelTimeNow() const noexcept {
  const std::int64_t now = platform_.clock().nowMillis();
  if (now <= lastClock_) return runNow_;
  return runNow_ + (static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(lastClock_));
}

void Shard::advanceTime() {
  // The wheel's time only moves forward: a clock set back simply restarts
  // counting from its new reading.
  const std::int64_t now = platform_.clock().nowMillis();
  if (now > lastClock_) {
    runNow_ += static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(lastClock_);
  }
  lastClock_ = now;
  wheel_.advance(runNow_, [this](Behaviour* b) { ready_.push_back(b); });
}

bool Shard::runRound(bool readClock) {
  struct Running {
    Shard* previous;
    explicit Running(Shard* s) : previous(running()) { running() = s; }
    ~Running() { running() = previous; }
  } guard(this);
  drainInbox();
  if (readClock) advanceTime();
  struct InRound {
    std::atomic<bool>& flag;
    ~InRound() { flag.store(false, std::memory_order_relaxed); }
  } inRound{inRound_};
  roundStart_.store(lastClock_, std::memory_order_relaxed);
  inRound_.store(true, std::memory_order_release);  // after roundStart_, for progress()

  const bool starting = toStartNext_ < toStart_.size();
  if (starting) runSetups();
  if (toStartNext_ == toStart_.size()) {
    std::vector<core::Agent*>().swap(toStart_);
    toStartNext_ = 0;
  }
  // While agents wait for setup(), the steps' time is their next budget.
  const std::int64_t stepsBegan = starting ? platform_.clock().nowMillis() : 0;

  running_.swap(ready_);
  std::uint64_t now = runNow_;
  std::size_t steps = 0;
  for (std::size_t i = 0; i < running_.size(); ++i) {
    prefetchStep(i);
    const Ready entry = running_[i];
    if (entry.empty()) continue;  // its agent was removed in this round
    if (i % kStepsPerClockReading == kStepsPerClockReading - 1) now = wheelTimeNow();
    if (entry.isWaiters()) {
      steps += runWoken(*entry.agent());
      continue;
    }
    Behaviour* b = entry.behaviour();
    if (const BehaviourRuntime& r = StateAccess::of(*b); r.wait == Wait::Time) {
      recordLateness(r.timerDue, now);
    }
    runStep(*b);
    ++steps;
  }
  if (starting) lastStepMillis_ = platform_.clock().nowMillis() - stepsBegan;
  lastRoundSteps_ = running_.size();
  steps_.store(steps_.load(std::memory_order_relaxed) + steps, std::memory_order_relaxed);
  running_.clear();
  return !ready_.empty() || !toStart_.empty() || inboxPending_.load(std::memory_order_relaxed);
}

void Shard::runSetups() {
  const Clock& clock = platform_.clock();
  const std::int64_t began = clock.nowMillis();
  std::size_t n = 0;
  while (toStartNext_ < toStart_.size()) {
    runSetup(*toStart_[toStartNext_++]);
    ++n;
    if (n >= kMinSetupsPerRound && n % kSetupsPerClockReading == 0 &&
        clock.nowMillis() - began >= lastStepMillis_) {
      break;
    }
  }
  setupsDone_.store(setupsDone_.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

void Shard::prefetchStep(std::size_t i) const noexcept {
  // With many agents, each step starts with misses on its behaviour, its
  // agent and its oldest message, each found through the one before (for
  // an agent's woken waiters: the agent, with its list of behaviours, and
  // its first two behaviours), and its send misses on the receiver's route
  // slot and agent (the wheel hands out due behaviours without touching
  // them). Ask for them a few steps ahead, one level further each time, so
  // that they overlap with the steps before instead of stalling this one:
  // a behaviour's first and last bytes (a block may span two lines), an
  // agent's mailbox and counters; the receiver is guessed to be that of
  // the agent's latest send.
  constexpr std::size_t kFirstAhead = 12;
  constexpr std::size_t kSecondAhead = 8;
  constexpr std::size_t kThirdAhead = 4;
  const std::size_t n = running_.size();
  const auto agentOf = [](Ready e) {
    return e.isWaiters() ? e.agent() : StateAccess::agentOf(*e.behaviour());
  };
  if (i + kFirstAhead < n) {
    if (const Ready e = running_[i + kFirstAhead]; e.isWaiters()) {
      __builtin_prefetch(&StateAccess::of(*e.agent()), 1);
    } else if (!e.empty()) {
      __builtin_prefetch(e.behaviour(), 1);
      __builtin_prefetch(reinterpret_cast<const char*>(e.behaviour()) + sizeof(Behaviour) - 1, 1);
    }
  }
  if (i + kSecondAhead < n) {
    if (const Ready e = running_[i + kSecondAhead]; !e.empty()) {
      const AgentRuntime& state = StateAccess::of(*agentOf(e));
      if (e.isWaiters()) {
        if (!state.behaviours.empty()) __builtin_prefetch(state.behaviours[0], 1);
      } else {
        __builtin_prefetch(&state.mailbox, 1);
        __builtin_prefetch(&state.received, 1);
      }
      if (state.lastSentSlot != 0) Routes::prefetch(state.lastSentSlot - 1);
    }
  }
  if (i + kThirdAhead < n) {
    if (const Ready e = running_[i + kThirdAhead]; !e.empty()) {
      const AgentRuntime& state = StateAccess::of(*agentOf(e));
      if (e.isWaiters() && state.behaviours.size() > 1) {
        __builtin_prefetch(state.behaviours[1], 1);
      }
      state.mailbox.prefetch();
      if (state.lastSentSlot != 0) {
        if (const core::Agent* to = Routes::residentAt(state.lastSentSlot - 1, this)) {
          __builtin_prefetch(StateAccess::stateAddress(to), 1);
        }
      }
    }
  }
}

std::size_t Shard::runWoken(core::Agent& agent) {
  // Taken first: a step may add behaviours to the agent or end its own.
  AgentRuntime& state = StateAccess::of(agent);
  std::vector<Behaviour*> woken = std::move(woken_);
  woken.clear();
  for (Behaviour* b : state.behaviours) {
    if (BehaviourRuntime& r = StateAccess::of(*b); r.waitingForMessage) {
      r.waitingForMessage = false;
      woken.push_back(b);
    }
  }
  for (Behaviour* b : woken) {
    if (state.state == AgentState::Removed) break;
    runStep(*b);
  }
  const std::size_t n = woken.size();
  woken_ = std::move(woken);
  return n;
}

std::int64_t Shard::nextDueClock() const noexcept {
  if (!ready_.empty() || !toStart_.empty() || inboxPending_.load(std::memory_order_relaxed)) {
    return lastClock_;
  }
  const std::uint64_t next = wheel_.nextEvent();
  if (next == decltype(wheel_)::kNever) return std::numeric_limits<std::int64_t>::max();
  const std::uint64_t ahead = next - runNow_;
  const auto room =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - lastClock_);
  return ahead >= room ? std::numeric_limits<std::int64_t>::max()
                       : lastClock_ + static_cast<std::int64_t>(ahead);
}

void Shard::runSetup(core::Agent& agent) {
  AgentRuntime& state = StateAccess::of(agent);
  if (state.state != AgentState::Added) return;
  state.state = AgentState::Starting;
  AgentGuard current(&agent);
  try {
    StateAccess::setup(agent);
    state.state = AgentState::Running;
  } catch (...) {
    const std::string why = describe(std::current_exception());
    platform_.report(fmt::format("agent {} failed at start: {}", agent.getLocalName(), why));
    if (const auto& told = platform_.options().onStartFailure) told(agent.getLocalName(), why);
    removeAgent(agent, "it failed at start");
  }
}

void Shard::runStep(Behaviour& b) {
  core::Agent& agent = *StateAccess::agentOf(b);
  BehaviourRuntime& r = StateAccess::of(b);
  r.requested = false;
  AgentGuard current(&agent);
  try {
    b.action();
  } catch (...) {
    platform_.report(fmt::format("agent {}: behaviour {} failed: {}", agent.getLocalName(),
                                 b.getBehaviourName(), describe(std::current_exception())));
    // Run it again later, never in a busy loop.
    r.wait = Wait::Time;
    r.waitMillis = std::max<std::int64_t>(platform_.options().failureRetryMillis, 1);
    wheel_.insert(&b, runNow_ + static_cast<std::uint64_t>(r.waitMillis));
    return;
  }
  bool finished = false;
  try {
    finished = b.done();
  } catch (...) {
    platform_.report(fmt::format("agent {}: behaviour {} failed: {}", agent.getLocalName(),
                                 b.getBehaviourName(), describe(std::current_exception())));
  }
  if (finished) {
    StateAccess::of(agent).behaviours.erase(&b);
    return;
  }
  schedule(b);
}

void Shard::schedule(Behaviour& b) {
  BehaviourRuntime& r = StateAccess::of(b);
  if (!r.requested) r.wait = Wait::Soon;
  switch (r.wait) {
    case Wait::Soon:
      ready_.push_back(&b);
      return;
    case Wait::Time:
      wheel_.insert(&b, runNow_ + static_cast<std::uint64_t>(r.waitMillis));
      return;
    case Wait::Message: {
      core::Agent& agent = *StateAccess::agentOf(b);
      AgentRuntime& state = StateAccess::of(agent);
      r.waitingForMessage = true;
      state.messageWaiting = true;
      if (wake::announce(state)) wakeMessageWaiters(agent);
      return;
    }
  }
}

void Shard::wakeMessageWaiters(core::Agent& agent) {
  AgentRuntime& state = StateAccess::of(agent);
  if (!state.messageWaiting) return;
  for (Behaviour* b : state.behaviours) {
    if (BehaviourRuntime& r = StateAccess::of(*b); r.waitingForMessage) {
      r.waitingForMessage = false;
      ready_.push_back(b);
    }
  }
  state.messageWaiting = false;
}

void Shard::removeAgent(core::Agent& agent, std::string_view why) {
  AgentRuntime& state = StateAccess::of(agent);
  platform_.directory_->erase(agent);
  state.state = AgentState::Removed;
  for (Behaviour* b : state.behaviours) {
    wheel_.remove(b);
    std::erase(ready_, Ready(b));
    std::replace(running_.begin(), running_.end(), Ready(b), Ready(nullptr));
  }
  std::erase(ready_, Ready::waitersOf(agent));
  std::replace(running_.begin(), running_.end(), Ready::waitersOf(agent), Ready(nullptr));
  // Messages already queued go back to their senders; failure notices for
  // the removed agent itself are of no use to anyone and are dropped.
  const core::AID self(agent.getName(), true);
  const std::string reason = Delivery::noSuchAgent(agent.getLocalName(), why);
  while (auto m = state.mailbox.pop()) {
    if (!Delivery::isFailureNotice(*m)) platform_.failBack(*m, self, reason);
  }

  const std::uint32_t slot = state.slot;
  graveyard_.push_back(std::move(agents_[slot]));
  if (slot + 1 != agents_.size()) {
    agents_[slot] = std::move(agents_.back());
    StateAccess::of(*agents_[slot]).slot = slot;
  }
  agents_.pop_back();
}

void Shard::recordLateness(std::uint64_t due, std::uint64_t now) noexcept {
  const std::uint64_t late = now > due ? now - due : 0;
  const std::size_t bucket = std::min<std::uint64_t>(late, kLatenessBuckets - 1);
  auto& counter = lateness_[bucket];
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const auto lateMs = static_cast<std::int64_t>(std::min<std::uint64_t>(late, INT64_MAX));
  if (lateMs > latenessMax_.load(std::memory_order_relaxed)) {
    latenessMax_.store(lateMs, std::memory_order_relaxed);
  }
}

void Shard::addLateness(LatenessStats& stats) const {
  stats.histogram.resize(kLatenessBuckets);
  for (std::size_t i = 0; i < kLatenessBuckets; ++i) {
    const std::uint64_t n = lateness_[i].load(std::memory_order_relaxed);
    stats.histogram[i] += n;
    stats.runs += n;
  }
  stats.maxMillis = std::max(stats.maxMillis, latenessMax_.load(std::memory_order_relaxed));
  stats.steps += steps_.load(std::memory_order_relaxed);
}

void Shard::startThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(false, std::memory_order_relaxed);
  }
  thread_ = std::thread([this] { threadMain(); });
}

void Shard::stopThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
    wakeup_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

bool Shard::spinForInbox() noexcept {
  // Work crossed to or from this shard in the round just run: more of it is
  // likely to come soon, and a short spin saves a sleep and a wake.
  crossed_ = false;
  const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  for (unsigned i = 1;; ++i) {
    if (inboxPending_.load(std::memory_order_acquire)) return true;
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void Shard::threadMain() {
  ContextGuard context(&platform_);
  const Clock& clock = platform_.clock();
  bool more = false;
  for (;;) {
    // Rounds of a few steps each, back to back (a message passed from agent
    // to agent), take far less than the clock's millisecond: read it every
    // few such rounds. After a wait it is read at once.
    const bool readClock = !more || lastRoundSteps_ >= kStepsPerClockReading ||
                           ++roundsSinceClock_ >= kRoundsPerClockReading;
    if (readClock) roundsSinceClock_ = 0;
    more = runRound(readClock);
    if (!more && crossed_ && spinForInbox()) {
      more = true;  // work came in meanwhile: as good as back to back
      continue;
    }
    // Back-to-back rounds take no lock: one per hop of a lone message
    // would cost more than the hop.
    if (more) {
      if (stopping_.load(std::memory_order_relaxed)) return;
      continue;
    }
    std::unique_lock lock(mutex_);
    if (stopping_.load(std::memory_order_relaxed)) return;
    if (inboxPending_.load(std::memory_order_relaxed)) continue;
    const std::int64_t next = nextDueClock();
    auto woken = [this] {
      return stopping_.load(std::memory_order_relaxed) ||
             inboxPending_.load(std::memory_order_relaxed);
    };
    sleeping_ = true;
    if (next == std::numeric_limits<std::int64_t>::max()) {
      wakeup_.wait(lock, woken);
    } else {
      const std::int64_t now = clock.nowMillis();
      if (next > now) {
        // A clock that does not pass on its own is polled.
        const std::int64_t wait = clock.isRealTime() ? next - now : 1;
        wakeup_.wait_for(lock, std::chrono::milliseconds(wait), woken);
      }
    }
    sleeping_ = false;
  }
}

}  // namespace vemo::runtime::detail
