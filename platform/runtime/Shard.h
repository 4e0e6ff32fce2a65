// One worker's share of the agents: their waits, their runnable steps, and
// the thread (or the test) that runs them.
//
// Threading: `post*` may be called from any thread. Everything else runs on
// the shard's own thread (or, driven by hand, on the controlling thread),
// which is the only one that touches its agents and their behaviours.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Routes.h"
#include "runtime/RuntimeState.h"
#include "runtime/TimerWheel.h"
#include "vemo/core/Agent.h"
#include "vemo/core/behaviours/Behaviour.h"
#include "vemo/runtime/Inspection.h"

namespace vemo::runtime {
class Platform;
struct LatenessStats;
}  // namespace vemo::runtime

namespace vemo::runtime::detail {

class Shard {
 public:
  static constexpr std::size_t kLatenessBuckets = 1001;

  Shard(Platform& platform, unsigned index);
  ~Shard();
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  // The shard whose round runs on the calling thread, if any.
  static Shard* current() noexcept { return running(); }
  // The platform the shard belongs to: fixed for the shard's life.
  Platform& platform() const noexcept { return platform_; }
  // The shard's number as the home of its agents' routes (runtime/Routes.h).
  std::uint16_t routeHome() const noexcept { return routeHome_.number(); }

  // Takes ownership of a newly registered agent.
  void postAdded(std::unique_ptr<core::Agent> agent);
  // The same for many at once, in order.
  void postAdded(std::vector<std::unique_ptr<core::Agent>> agents);
  // Lets added agents run setup().
  void postStartEnabled();
  // A behaviour of `agent` waits for a message and one has arrived (the
  // sender won runtime/Wake.h's claim). From the shard's own thread the
  // wake is immediate; from others it is queued.
  void postWake(core::Agent& agent);
  // On the calling thread, from holdWakes(true) on: a postWake that finds
  // the shard's worker asleep queues the wake as before but leaves the
  // worker asleep until releaseWakes(), which wakes each such worker once.
  // A thread that delivers a burst of messages (a transport's I/O thread)
  // thus wakes a receiving worker once per burst, not once per message: on
  // a shared core, each wake would hand the core over and back.
  // Where the holding thread and a held shard's worker are both bound to
  // the one same core, releaseWakes() runs a round of the shard on the
  // holding thread instead of waking the worker (runBorrowed): the wake
  // would only hand the core to the worker and back, two switches that
  // cost more here than the round itself.
  // holdWakes(true) returns whether the calling thread is bound to one
  // core (holdWakes(false), what the hold found).
  static bool holdWakes(bool on) noexcept;
  static void releaseWakes() noexcept;
  // On this shard's own thread: a message was queued for `agent` (with
  // Mailbox::pushOwn); its waiters, if any, are woken at once. They are
  // found among its behaviours when their turn comes (in the next round),
  // so that with many agents the misses on those lines overlap with the
  // steps before instead of stalling the sender.
  void wakeLocal(core::Agent& agent) {
    AgentRuntime& state = StateAccess::of(agent);
    if (!state.messageWaiting) return;
    state.messageWaiting = false;
    ready_.push_back(Ready::waitersOf(agent));
  }

  // On this shard's own thread, by a delivery from the step now running:
  // the name record of its receiver's identifier, kept with the behaviour
  // if it goes on to wait for a message (see prefetchStep).
  void noteSentTo(const void* nameRecord) noexcept { stepSentName_ = nameRecord; }

  // Called by agent code on this shard.
  void addBehaviour(core::Agent& agent, std::unique_ptr<core::behaviours::Behaviour> b);

  void startThread();
  void stopThread();

  // Once the thread has stopped (or on the controlling thread of a shard
  // driven by hand): takes every message still queued for an agent of this
  // shard and hands it, with the agent's identifier, to `take`.
  void takeQueued(
      const std::function<void(const core::AID&, std::unique_ptr<lang::acl::ACLMessage>)>& take);

  // Runs one round of due work at the clock's current reading. Returns true
  // if work is still runnable at once (more setups, or steps asked "soon").
  // `readClock` false (for a worker running rounds of a few steps back to
  // back) keeps the time of the round before: a few microseconds old.
  bool runRound(bool readClock = true);
  // The clock reading at which this shard next has work; INT64_MAX if none.
  std::int64_t nextDueClock() const noexcept;

  void addLateness(LatenessStats& stats) const;
  void resetLatenessMax() noexcept { latenessMax_.store(0, std::memory_order_relaxed); }
  // Acquire: what the setups did (onStartFailure calls) is seen by the reader.
  std::size_t setupsDone() const noexcept { return setupsDone_.load(std::memory_order_acquire); }

  // For the operator's inspection (runtime/ShardInspect.cpp).
  unsigned index() const noexcept { return index_; }
  std::uint64_t received() const noexcept { return received_.load(std::memory_order_relaxed); }
  void countReceived() noexcept {  // owner only
    received_.store(received_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Whether a round of work is under way, and the clock reading it began at.
  void progress(bool& busy, std::int64_t& since) const noexcept;
  // On the shard's thread, between steps: reads the agent's behaviours and
  // hands them to `answer` (an empty list if it is gone).
  void postInspect(std::string name, std::function<void(std::vector<BehaviourFigures>)> answer);
  // On the shard's thread: removes the agent, if it is still here.
  void postRemove(std::string name, std::string why);

 private:
  using Behaviour = core::behaviours::Behaviour;

  // Steps between fresh clock readings for the lateness figures.
  static constexpr std::size_t kStepsPerClockReading = 64;

  // A runnable step: a behaviour, or the behaviours of an agent that wait
  // for a message and were woken (wakeLocal), in the order they were made
  // runnable. An agent's entry is its address with the low bit set.
  class Ready {
   public:
    Ready(Behaviour* b) noexcept : bits_(reinterpret_cast<std::uintptr_t>(b)) {}
    static Ready waitersOf(core::Agent& a) noexcept {
      return Ready(reinterpret_cast<std::uintptr_t>(&a) | 1);
    }
    bool isWaiters() const noexcept { return (bits_ & 1) != 0; }
    Behaviour* behaviour() const noexcept { return reinterpret_cast<Behaviour*>(bits_); }
    core::Agent* agent() const noexcept {
      return reinterpret_cast<core::Agent*>(bits_ & ~std::uintptr_t{1});
    }
    bool empty() const noexcept { return bits_ == 0; }
    bool operator==(const Ready&) const = default;

   private:
    explicit Ready(std::uintptr_t bits) noexcept : bits_(bits) {}
    std::uintptr_t bits_;
  };

  void threadMain();
  // Spins briefly for posted work; true if some came.
  bool spinForInbox() noexcept;
  static Shard*& running() noexcept;  // the shard whose round runs on this thread
  // This thread's held wakes: whether it holds them, and the shards whose
  // workers are to be woken at releaseWakes().
  struct HeldWakes {
    bool on = false;
    int cpu = -1;  // the one core the holding thread is bound to, or -1
    std::vector<Shard*> shards;
    std::vector<Shard*> releasing;  // releaseWakes' list, kept for its buffer
  };
  static HeldWakes& heldWakes() noexcept;
  void drainInbox();
  // On the holding thread, for a held shard whose worker sleeps: runs one
  // round of the shard there while the worker stays asleep, and wakes the
  // worker afterwards only if it has to take over (work left, a wait due
  // before the one it sleeps for, a stop). False, with nothing done, if the
  // worker is not asleep.
  bool runBorrowed();
  void advanceTime();
  // The setups of one round (see kMinSetupsPerRound).
  void runSetups();
  void runSetup(core::Agent& agent);
  void runStep(Behaviour& b);
  // Runs the steps of `agent`'s behaviours still waiting for a message
  // since its wake; returns how many ran.
  std::size_t runWoken(core::Agent& agent);
  void prefetchStep(std::size_t i) const noexcept;  // for running_[i]
  void schedule(Behaviour& b);
  void wakeMessageWaiters(core::Agent& agent);
  void removeAgent(core::Agent& agent, std::string_view why);
  void recordLateness(std::uint64_t due, std::uint64_t now) noexcept;
  void postTask(std::function<void()> task);
  // Wheel time as of the clock's current reading, without moving the wheel.
  std::uint64_t wheelTimeNow() const noexcept;

  Platform& platform_;
  const unsigned index_;
  const RouteHome routeHome_;

  // Owned by the shard's thread.
  std::vector<std::unique_ptr<core::Agent>> agents_;
  std::vector<core::Agent*> toStart_;
  std::size_t toStartNext_ = 0;
  std::vector<std::unique_ptr<core::Agent>> graveyard_;
  TimerWheel<Behaviour, BehaviourTimerLinks> wheel_;
  std::vector<Ready> ready_;
  std::vector<Ready> running_;
  std::vector<Behaviour*> woken_;  // runWoken's list, kept for its buffer
  // The inbox's lists as last taken (drainInbox), kept for their buffers.
  std::vector<core::Agent*> drainWakes_;
  std::vector<std::function<void()>> drainTasks_;
  std::int64_t lastClock_;
  std::uint64_t runNow_ = 0;  // wheel time as of the latest clock reading in a round
  // Wheel time of the step now running: runNow_, read again every
  // kStepsPerClockReading steps of a round.
  std::uint64_t stepNow_ = 0;
  // The name record of the receiver of the running step's latest local
  // send (noteSentTo), null if none.
  const void* stepSentName_ = nullptr;

  // Lateness of steps, written by the shard's thread, read by anyone.
  std::array<std::atomic<std::uint64_t>, kLatenessBuckets> lateness_{};
  std::atomic<std::int64_t> latenessMax_{0};
  std::atomic<std::uint64_t> steps_{0};
  std::atomic<std::size_t> setupsDone_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<bool> inRound_{false};
  std::atomic<std::int64_t> roundStart_{0};

  // Inbox: guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  std::vector<std::unique_ptr<core::Agent>> added_;
  std::vector<core::Agent*> wakes_;
  // Of wakes_, whether one came from another shard's worker (not from a
  // transport's or the host's thread, whose next wake is not near).
  bool wakesFromShards_ = false;
  std::vector<std::function<void()>> tasks_;
  bool startEnabled_ = false;
  bool sleeping_ = false;
  // Written under mutex_ (for the sleep's predicate); a busy worker reads
  // it without the lock between rounds.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> inboxPending_{false};
  bool startSeen_ = false;          // owner's copy of startEnabled_
  bool crossed_ = false;            // owner: a wake crossed to or from this shard this round
  std::size_t lastRoundSteps_ = 0;  // owner
  // Owner: how long (clock milliseconds) the steps of the latest round run
  // while agents still waited for setup() took; the next round's setups may
  // take as long.
  std::int64_t lastStepMillis_ = 0;
  unsigned roundsSinceClock_ = 0;  // owner, worker thread only

  std::thread thread_;

  // Under mutex_, while the worker sleeps: the clock reading it wakes at
  // by itself (INT64_MAX: none), whether another thread runs a round of
  // this shard (runBorrowed), whether the worker, awake, waits for that to
  // end, and whether that thread left work to the worker (work still
  // runnable, a wait due before sleepUntil_). After all the others: placed
  // between sleeping_ and stopping_, these moved the fields after them, and
  // the idle ring's workers took about a tenth more CPU.
  std::int64_t sleepUntil_ = 0;
  bool borrowed_ = false;
  bool awaitingReturn_ = false;
  bool takeOver_ = false;
  // The one core the worker thread is bound to, or -1; set as it starts.
  std::atomic<int> workerCpu_{-1};
};

// The platform of an agent, null until it is registered with one.
inline Platform* platformOf(const AgentRuntime& state) noexcept {
  return state.shard != nullptr ? &state.shard->platform() : nullptr;
}

}  // namespace vemo::runtime::detail
