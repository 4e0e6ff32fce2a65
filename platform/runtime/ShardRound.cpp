// A shard's round on its own thread: time, setups, the steps of the
// runnable behaviours (with prefetch), scheduling of behaviours, removal of
// failed agents, and the lateness figures.
#include "runtime/Shard.h"

#include <fmt/format.h>

#include <algorithm>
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

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A behaviour's first 64 bytes, in at most two lines: its base and the
// first fields of its own class (a successor's identifier, a back-pointer),
// which its step reads next. Ending at the base's last byte left those
// fields cold whenever a line began at or inside them.
void prefetchBehaviour(const core::behaviours::Behaviour* b) noexcept {
  __builtin_prefetch(b, 1);
  __builtin_prefetch(reinterpret_cast<const char*>(b) + 63, 1);
}

}  // namespace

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
  stepNow_ = runNow_;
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
  std::size_t steps = 0;
  for (std::size_t i = 0; i < running_.size(); ++i) {
    prefetchStep(i);
    const Ready entry = running_[i];
    if (entry.empty()) continue;  // its agent was removed in this round
    if (i % kStepsPerClockReading == kStepsPerClockReading - 1) stepNow_ = wheelTimeNow();
    if (entry.isWaiters()) {
      steps += runWoken(*entry.agent());
      continue;
    }
    Behaviour* b = entry.behaviour();
    if (const BehaviourRuntime& r = StateAccess::of(*b); r.wait == Wait::Time) {
      recordLateness(r.timerDue, stepNow_);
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
  // a behaviour's first 64 bytes (its base and its class's first fields), an
  // agent's mailbox and counters; the receiver is guessed to be that of
  // the agent's latest send, and for woken waiters the identifier naming
  // it to be the one their first waiter last sent to (its name record).
  // Past the round's end the steps ahead are the next round's first, made
  // runnable by this round's first steps: without them every round would
  // start with a dozen steps that stall on each of their misses in turn.
  constexpr std::size_t kFirstAhead = 12;
  constexpr std::size_t kSecondAhead = 8;
  constexpr std::size_t kThirdAhead = 4;
  const std::size_t n = running_.size();
  const auto ahead = [&](std::size_t j) -> Ready {
    if (j < n) return running_[j];
    return j - n < ready_.size() ? ready_[j - n] : Ready(nullptr);
  };
  const auto agentOf = [](Ready e) {
    return e.isWaiters() ? e.agent() : StateAccess::agentOf(*e.behaviour());
  };
  if (const Ready e = ahead(i + kFirstAhead); e.isWaiters()) {
    __builtin_prefetch(&StateAccess::of(*e.agent()), 1);
  } else if (!e.empty()) {
    prefetchBehaviour(e.behaviour());
  }
  if (const Ready e = ahead(i + kSecondAhead); !e.empty()) {
    const AgentRuntime& state = StateAccess::of(*agentOf(e));
    if (e.isWaiters()) {
      if (!state.behaviours.empty()) prefetchBehaviour(state.behaviours[0]);
    } else {
      __builtin_prefetch(&state.mailbox, 1);
      __builtin_prefetch(&state.received, 1);
    }
    if (state.lastSentSlot != 0) Routes::prefetch(state.lastSentSlot - 1);
  }
  if (const Ready e = ahead(i + kThirdAhead); !e.empty()) {
    const AgentRuntime& state = StateAccess::of(*agentOf(e));
    if (e.isWaiters()) {
      // The first waiter's latest receiver is likely its next one: the
      // step's copy of that identifier changes the record's reference
      // count, and its send reads the route in it.
      if (const Behaviour* b = state.behaviours[0]; b != nullptr) {
        if (const BehaviourRuntime& r = StateAccess::of(*b);
            r.wait == Wait::Message && r.sentName != nullptr) {
          AidRoute::prefetch(r.sentName);
        }
      }
      if (state.behaviours.size() > 1) __builtin_prefetch(state.behaviours[1], 1);
    }
    state.mailbox.prefetch();
    if (state.lastSentSlot != 0) {
      if (const core::Agent* to = Routes::residentAt(state.lastSentSlot - 1, routeHome())) {
        // Both ends: an agent's state spans two lines, and the send
        // touches its queue at the start and its wake flags at the end.
        const auto* at = static_cast<const char*>(StateAccess::stateAddress(to));
        __builtin_prefetch(at, 1);
        __builtin_prefetch(at + sizeof(AgentRuntime) - 1, 1);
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
  stepSentName_ = nullptr;
  AgentGuard current(&agent);
  try {
    b.action();
  } catch (...) {
    platform_.report(fmt::format("agent {}: behaviour {} failed: {}", agent.getLocalName(),
                                 b.getBehaviourName(), describe(std::current_exception())));
    // Run it again later, never in a busy loop.
    r.wait = Wait::Time;
    r.waitMillis = std::max<std::int64_t>(platform_.options().failureRetryMillis, 1);
    wheel_.insert(&b, stepNow_ + static_cast<std::uint64_t>(r.waitMillis));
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
      // From when the step ran, not from the round's start: the steps of
      // a long round would otherwise all come due again in one slot, and
      // rounds that ran late would merge their steps into ever larger
      // bursts, each step waiting for the whole burst before it.
      wheel_.insert(&b, stepNow_ + static_cast<std::uint64_t>(r.waitMillis));
      return;
    case Wait::Message: {
      core::Agent& agent = *StateAccess::agentOf(b);
      AgentRuntime& state = StateAccess::of(agent);
      r.sentName = stepSentName_;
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

}  // namespace vemo::runtime::detail
