// A thread that holds its wakes (the transport's) and a worker bound to the
// same one core: the worker's rounds run on the holding thread while the
// worker sleeps, and the worker takes over for what that thread leaves.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/TransportHost.h"
#include "vemo/core/Agent.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"
#include "vemo/runtime/Platform.h"

namespace vemo::runtime {
namespace {

using core::Agent;
using core::behaviours::CyclicBehaviour;
using lang::acl::ACLMessage;

// Binds the calling thread (and the threads it starts) to the first core
// it may run on, for the guard's lifetime.
class OneCore {
 public:
  OneCore() {
    CPU_ZERO(&before_);
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCore() { sched_setaffinity(0, sizeof before_, &before_); }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t before_;
};

// What the agent saw, written by whichever thread runs its rounds.
struct Seen {
  std::mutex mutex;
  std::vector<int> contents;
  std::vector<std::thread::id> threads;  // of the rounds that took messages
  std::atomic<int> taken{0};
  std::atomic<int> timedRuns{0};  // steps that ran on a timed wait's expiry
};

// Takes every message; after a round that took some, waits 2 ms (a timed
// wait armed in that round), then for messages only.
class Take final : public CyclicBehaviour {
 public:
  explicit Take(Seen& seen) : seen_(seen) {}
  void action() override {
    bool got = false;
    while (auto m = myAgent->receive()) {
      got = true;
      std::lock_guard lock(seen_.mutex);
      seen_.contents.push_back(std::stoi(m->getContent()));
      seen_.threads.push_back(std::this_thread::get_id());
      seen_.taken.fetch_add(1);
    }
    if (got) {
      armed_ = true;
      block(2);
      return;
    }
    if (armed_) seen_.timedRuns.fetch_add(1);
    armed_ = false;
    block();
  }

 private:
  Seen& seen_;
  bool armed_ = false;
};

class Sink final : public Agent {
 public:
  explicit Sink(Seen& seen) : seen_(seen) {}
  void setup() override { addBehaviour(std::make_unique<Take>(seen_)); }

 private:
  Seen& seen_;
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST(BorrowedRound, OnOneCoreTheHoldingThreadRunsTheRoundAndTheWorkerTakesTheRest) {
  // Batches delivered while the worker sleeps are taken in borrowed rounds
  // on the delivering thread, every message once and in order. The timed
  // wait such a round arms is due before the worker's own sleep (which has
  // no end) would finish: the worker is woken for it and runs it when the
  // clock reaches it. Without that wake the step would never run.
  const OneCore bound;
  auto clock = std::make_shared<ManualClock>(0);
  PlatformOptions o;
  o.threads = 1;
  Platform platform(o, clock, std::make_shared<MemoryTraceSink>());
  Seen seen;
  platform.addAgent("sink", std::make_unique<Sink>(seen));
  platform.start();
  platform.startAgents();

  constexpr int kBatches = 20;
  constexpr int kPerBatch = 5;
  std::thread::id deliverer;
  bool ok = true;
  std::thread t([&] {
    deliverer = std::this_thread::get_id();
    TransportHost& host = platform.transportHost();
    const core::AID sink("sink@" + platform.getName(), true);
    host.holdWakes(true);
    for (int b = 0; b < kBatches && ok; ++b) {
      const int timedBefore = seen.timedRuns.load();
      for (int i = 0; i < kPerBatch; ++i) {
        auto m = std::make_unique<ACLMessage>(ACLMessage::INFORM);
        m->setContent(std::to_string(b * kPerBatch + i));
        host.deliverInbound(std::move(m), {sink});
      }
      host.releaseWakes();
      ok = eventually([&] { return seen.taken.load() == (b + 1) * kPerBatch; });
      // The 2 ms wait armed by the batch's round runs once the clock is past
      // it, and the agent sleeps again for messages only.
      clock->advance(3);
      ok = ok && eventually([&] { return seen.timedRuns.load() == timedBefore + 1; });
    }
    host.holdWakes(false);
  });
  t.join();
  platform.stop();

  ASSERT_TRUE(ok) << "taken " << seen.taken.load() << ", timed runs " << seen.timedRuns.load();
  std::vector<int> expected(kBatches * kPerBatch);
  for (int i = 0; i < kBatches * kPerBatch; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(seen.contents, expected);
  EXPECT_EQ(seen.timedRuns.load(), kBatches);
  // The worker mostly sleeps when a batch comes, and such a batch is taken
  // on the delivering thread.
  int onDeliverer = 0;
  for (const auto& id : seen.threads) onDeliverer += id == deliverer ? 1 : 0;
  EXPECT_GT(onDeliverer, 0);
}

}  // namespace
}  // namespace vemo::runtime
