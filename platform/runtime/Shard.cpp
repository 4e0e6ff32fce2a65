// Shard: what other threads post to a shard (agents, wakes, behaviours),
// the draining of its inbox, and the worker thread that runs its rounds
// (the round itself is in ShardRound.cpp).
#include "runtime/Shard.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "runtime/Context.h"
#include "runtime/Wake.h"
#include "vemo/runtime/Platform.h"
#include "vemo/runtime/TraceSink.h"

namespace vemo::runtime::detail {
namespace {

// Rounds between readings of the clock while work keeps coming.
constexpr unsigned kRoundsPerClockReading = 16;
// How long a worker that just passed work to another shard, or got some
// from one, looks for more before it sleeps: longer than the ring's token
// takes to come back after a run of hops on the other shard (a shard's
// range of a thousand agents takes about 100 us); a sleep and a wake on
// this machine cost about as much as that run.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(500);

// The one core the calling thread may run on, or -1 if it may run on more.
int soleCpu() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1) return -1;
  for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return static_cast<int>(cpu);
  }
  return -1;
}

}  // namespace

Shard::Shard(Platform& platform, unsigned index)
    : platform_(platform), index_(index), lastClock_(platform.clock().nowMillis()) {}

Shard::~Shard() { stopThread(); }

void Shard::postAdded(std::unique_ptr<core::Agent> agent) {
  TraceBatch::publish();  // what this thread traced comes before what this causes
  std::lock_guard lock(mutex_);
  added_.push_back(std::move(agent));
  inboxPending_.store(true, std::memory_order_release);
  if (sleeping_) wakeup_.notify_one();
}

void Shard::postAdded(std::vector<std::unique_ptr<core::Agent>> agents) {
  TraceBatch::publish();  // what this thread traced comes before what this causes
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
  TraceBatch::publish();  // what this thread traced comes before what this causes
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
  TraceBatch::publish();  // what this thread traced comes before what this causes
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
  if (!sleeping) return;
  if (HeldWakes& held = heldWakes(); held.on) {
    if (std::find(held.shards.begin(), held.shards.end(), this) == held.shards.end()) {
      held.shards.push_back(this);
    }
    return;
  }
  wakeup_.notify_one();
}

Shard::HeldWakes& Shard::heldWakes() noexcept {
  thread_local HeldWakes held;
  return held;
}

bool Shard::holdWakes(bool on) noexcept {
  HeldWakes& held = heldWakes();
  held.on = on;
  if (on) held.cpu = soleCpu();
  if (!on) releaseWakes();
  return held.cpu >= 0;
}

void Shard::releaseWakes() noexcept {
  // Without the lock: the wakes are in the inboxes already (the sleepers'
  // predicate holds), and a notify that finds no waiter costs nothing. A
  // worker that woke meanwhile on its own and sleeps again wakes once for
  // nothing, which is rare. A borrowed round may hold new wakes: they wait
  // for the next release, so that two shards on the holder's core cannot
  // keep it here.
  HeldWakes& held = heldWakes();
  held.releasing.swap(held.shards);
  for (Shard* s : held.releasing) {
    if (held.on && held.cpu >= 0 && s->workerCpu_.load(std::memory_order_relaxed) == held.cpu &&
        s->runBorrowed()) {
      continue;
    }
    s->wakeup_.notify_one();
  }
  held.releasing.clear();
}

bool Shard::runBorrowed() {
  {
    std::lock_guard lock(mutex_);
    if (!sleeping_ || borrowed_ || stopping_.load(std::memory_order_relaxed)) return false;
    borrowed_ = true;
  }
  // The lock passed the shard over, and passes it back: what either thread
  // did to the shard's state is seen by the other.
  struct GiveBack {
    Shard& shard;
    bool more = true;
    ~GiveBack() {
      bool wake = false;
      {
        std::lock_guard lock(shard.mutex_);
        shard.borrowed_ = false;
        wake = more || shard.awaitingReturn_ || shard.stopping_.load(std::memory_order_relaxed) ||
               shard.inboxPending_.load(std::memory_order_relaxed) ||
               shard.nextDueClock() < shard.sleepUntil_;
        shard.takeOver_ = wake;
      }
      if (wake) shard.wakeup_.notify_one();
    }
  } giveBack{*this};
  ContextGuard context(&platform_);
  giveBack.more = runRound();
  // Work crossing to or from here is the worker's cue to spin after its
  // own rounds, not after this one.
  crossed_ = false;
  return true;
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
  workerCpu_.store(soleCpu(), std::memory_order_relaxed);
  ContextGuard context(&platform_);
  // The agents' lines go to the trace a round's worth at a time.
  TraceBatch heldLines(platform_.trace());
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
    TraceBatch::publish();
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
    // While another thread runs a round of this shard (runBorrowed), the
    // worker stays asleep: that thread wakes it at the end if need be.
    auto woken = [this] {
      return !borrowed_ && (takeOver_ || stopping_.load(std::memory_order_relaxed) ||
                            inboxPending_.load(std::memory_order_relaxed));
    };
    sleeping_ = true;
    sleepUntil_ = next;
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
    if (borrowed_) {  // woken by its own time in the middle of a borrowed round
      awaitingReturn_ = true;
      wakeup_.wait(lock, [this] { return !borrowed_; });
      awaitingReturn_ = false;
    }
    sleeping_ = false;
    takeOver_ = false;
  }
}

}  // namespace vemo::runtime::detail
