// Messages between two platforms in this process, each with its own HTTP
// transport on loopback:
//
//   Throughput/S   S sender agents on A send to one sink agent on B, keeping
//                  at most `kWindow` messages unanswered; items/s = messages
//                  received per second.
//   RoundTrip      one agent on A pings a responder on B and waits for the
//                  answer before the next; items/s = round trips per second.
//   DeadHost       one agent sends to a port where nothing listens; items/s
//                  = messages failed back per second (fail-fast).
//
// Run on two cores:  taskset -c 0,1 build/bin/vemo_transport_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "transport/http/HttpTransport.h"
#include "vemo/core/Agent.h"
#include "vemo/core/AgentClass.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"
#include "vemo/runtime/Platform.h"

namespace {

using vemo::core::AID;
using vemo::lang::acl::ACLMessage;
using vemo::transport::http::HttpTransport;

// Measures how fast agents on one platform get messages across to another, or get failures back,
// by letting them work against shared running totals. Each benchmark raises the target in Counts,
// delivers a "go" message to wake its agents and sleeps in await() until the watched counter
// catches up. The agents count from the platforms' threads through arrived(), which wakes the
// benchmark thread once the target is met. Totals are not reset between iterations, so the target
// grows by one batch each time.
constexpr std::int64_t kWindow = 8000;
constexpr std::int64_t kBatch = 40000;  // messages per benchmark iteration
// Bounds a single wait, so that a lost message ends the benchmark with an error instead of hanging
// it.
constexpr auto kPatience = std::chrono::seconds(60);

// The benchmark thread raises the target and the agents raise the other counts. With kBatch the
// target runs 40000, 80000, 120000 and so on.
struct Counts {
  std::atomic<std::int64_t> target{0};
  std::atomic<std::int64_t> sent{0};
  std::atomic<std::int64_t> received{0};
  std::atomic<std::int64_t> failed{0};
  std::mutex mutex;
  std::condition_variable changed;

  // Counts one event; as long as the total is below the target, the mutex is left alone.
  void arrived(std::atomic<std::int64_t>& counter) {
    const auto n = counter.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (n >= target.load(std::memory_order_acquire)) {
      // Taking the mutex closes the gap in which await() has found the count too low but is not
      // asleep yet; a notification sent in that gap would be lost.
      std::lock_guard lock(mutex);
      changed.notify_all();
    }
  }
  // Waits until `counter` reaches the target; false after kPatience.
  bool await(const std::atomic<std::int64_t>& counter) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] {
      return counter.load(std::memory_order_acquire) >= target.load(std::memory_order_acquire);
    });
  }
};

// Sends while the shared count is below the target and the window allows.
class Sender final : public vemo::core::Agent {
 public:
  // `countFailures` chooses what frees the window: messages failed back, or messages received by
  // the sink.
  Sender(Counts& counts, AID to, bool countFailures)
      : counts_(counts), to_(std::move(to)), countFailures_(countFailures) {}
  void setup() override { addBehaviour(std::make_unique<Send>(*this)); }

 private:
  class Send final : public vemo::core::behaviours::CyclicBehaviour {
   public:
    explicit Send(Sender& s) : s_(s) {}
    void action() override {
      // A "go" is simply dropped here, as its arrival has done its work by waking the behaviour.
      while (auto m = myAgent->receive()) {
        if (m->getPerformative() == ACLMessage::FAILURE) s_.counts_.arrived(s_.counts_.failed);
      }
      const AID self = myAgent->getAID();
      // The run is bounded so that action() returns and the queue is read again for failures even
      // while there is room to send. A lost exchange below uses up a pass too.
      for (int i = 0; i < 256; ++i) {
        auto& c = s_.counts_;
        std::int64_t sent = c.sent.load(std::memory_order_acquire);
        if (sent >= c.target.load(std::memory_order_acquire)) {
          block();  // until the next "go" (or a failure)
          return;
        }
        const auto done =
            (s_.countFailures_ ? c.failed : c.received).load(std::memory_order_acquire);
        // With 8000 sent and none done, sending stops; one message done makes the difference 7999
        // and it goes on. The done count only grows, so a value read late errs towards waiting.
        if (sent - done >= kWindow) {
          block(1);
          return;
        }
        // Claims one message before building it. Senders share the count, so with a plain
        // increment two of them could pass the checks together and overshoot the target; after a
        // failed exchange the checks run again.
        if (!c.sent.compare_exchange_weak(sent, sent + 1, std::memory_order_acq_rel)) continue;
        ACLMessage m(ACLMessage::INFORM);
        m.setSender(self);
        m.addReceiver(s_.to_);
        m.setContent("a message of about forty bytes, #");
        myAgent->send(std::move(m));
      }
      block(0);
    }

   private:
    Sender& s_;
  };
  Counts& counts_;
  AID to_;
  bool countFailures_;
};

class Sink final : public vemo::core::Agent {
 public:
  explicit Sink(Counts& counts) : counts_(counts) {}
  void setup() override { addBehaviour(std::make_unique<Take>(*this)); }

 private:
  class Take final : public vemo::core::behaviours::CyclicBehaviour {
   public:
    explicit Take(Sink& s) : s_(s) {}
    void action() override {
      while (myAgent->receive()) s_.counts_.arrived(s_.counts_.received);
      block();
    }

   private:
    Sink& s_;
  };
  Counts& counts_;
};

// Pings until the count of answers reaches the target, one at a time.
class Pinger final : public vemo::core::Agent {
 public:
  Pinger(Counts& counts, AID to) : counts_(counts), to_(std::move(to)) {}
  void setup() override { addBehaviour(std::make_unique<Ping>(*this)); }

 private:
  class Ping final : public vemo::core::behaviours::CyclicBehaviour {
   public:
    explicit Ping(Pinger& p) : p_(p) {}
    // Drains the queue, then sends at most one ping. Each "pong" leads to the next ping until the
    // target is met; after that a "go" has to restart the chain.
    void action() override {
      auto& c = p_.counts_;
      while (auto m = myAgent->receive()) {
        if (m->getContent() == "pong") {
          waiting_ = false;
          c.arrived(c.received);
        }
      }
      // A "go" that comes in while an answer is due sends nothing. With a target of 500, the 500th
      // answer makes 500 < 500 false and the pinger rests.
      if (!waiting_ && c.received.load() < c.target.load()) {
        ACLMessage ping(ACLMessage::QUERY_REF);
        ping.setSender(myAgent->getAID());
        ping.addReceiver(p_.to_);
        ping.setContent("ping");
        myAgent->send(std::move(ping));
        waiting_ = true;
      }
      block();
    }

   private:
    Pinger& p_;
    bool waiting_ = false;
  };
  Counts& counts_;
  AID to_;
};

// One platform with its transport. The constructor binds without starting, because the benchmarks
// call aid() for a peer's address before start().
struct Node {
  explicit Node(unsigned threads)
      : transport(std::make_shared<HttpTransport>(HttpTransport::Options{})) {
    transport->bind();
    vemo::runtime::PlatformOptions o;
    o.name = transport->defaultPlatformName();
    o.threads = threads;
    platform = std::make_unique<vemo::runtime::Platform>(
        o, std::make_shared<vemo::runtime::SteadyClock>(),
        std::make_shared<vemo::runtime::MemoryTraceSink>());
  }
  // Stops the platform while the transport and the Counts its agents refer to still exist.
  ~Node() { platform->stop(); }
  void start() {
    platform->setTransport(transport);
    platform->start();
    platform->startAgents();
  }
  AID aid(const std::string& local) const {
    AID a(local + "@" + platform->getName(), true);
    a.addAddresses(transport->localAddresses().front());
    return a;
  }
  std::shared_ptr<HttpTransport> transport;
  std::unique_ptr<vemo::runtime::Platform> platform;
};

// Wakes every sender for the next batch.
void go(Node& a, int senders) {
  for (int i = 0; i < senders; ++i) {
    auto m = std::make_unique<ACLMessage>(ACLMessage::INFORM);
    // These names must match the ones the benchmarks register: "s0", "s1" and so on.
    m->addReceiver(AID("s" + std::to_string(i), false));
    m->setContent("go");
    a.platform->deliver(std::move(m));
  }
}

void Throughput(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  // Declared before the nodes and so destroyed after them, as their agents hold references to it.
  Counts counts;
  Node a(1);
  Node b(1);
  b.platform->addAgent("sink", std::make_unique<Sink>(counts));
  for (int i = 0; i < senders; ++i) {
    a.platform->addAgent("s" + std::to_string(i),
                         std::make_unique<Sender>(counts, b.aid("sink"), false));
  }
  b.start();
  a.start();
  for (auto _ : state) {
    counts.target.fetch_add(kBatch);
    go(a, senders);
    if (!counts.await(counts.received)) {
      state.SkipWithError("messages did not arrive in time");
      break;
    }
  }
  state.SetItemsProcessed(counts.received.load());
  state.counters["failed"] = static_cast<double>(a.transport->stats().failed);
}
// Real time is used because the work happens on the platforms' threads; this thread mostly sleeps
// in await(), and its CPU time would say little.
BENCHMARK(Throughput)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void RoundTrip(benchmark::State& state) {
  constexpr std::int64_t kTrips = 500;
  Counts counts;
  Node a(1);
  Node b(1);
  // The ping responder shipped with the host answers the round trips.
  const auto responder = vemo::core::AgentClasses::instance().find("vemo.examples.PingResponder");
  if (responder == nullptr) throw std::logic_error("the example agent library is not linked");
  b.platform->addAgent("responder", responder());
  a.platform->addAgent("pinger", std::make_unique<Pinger>(counts, b.aid("responder")));
  b.start();
  a.start();
  for (auto _ : state) {
    counts.target.fetch_add(kTrips);
    auto m = std::make_unique<ACLMessage>(ACLMessage::INFORM);
    m->addReceiver(AID("pinger", false));
    m->setContent("go");
    a.platform->deliver(std::move(m));
    if (!counts.await(counts.received)) {
      state.SkipWithError("answers did not arrive in time");
      break;
    }
  }
  state.SetItemsProcessed(counts.received.load());
  // Shown in seconds with an SI prefix (e.g. "52u" for 52 microseconds).
  state.counters["per_round_trip"] =
      benchmark::Counter(static_cast<double>(counts.received.load()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Binds to port 0 so that the system picks a free port, reads the number back and closes the
// socket without ever listening on it.
std::uint16_t deadPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // Closed before the check below, so that a failed bind does not leak the descriptor.
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free loopback port to take");
  return ntohs(addr.sin_port);
}

void DeadHost(benchmark::State& state) {
  Counts counts;
  Node a(1);
  AID dead("x@dead", true);
  dead.addAddresses("http://127.0.0.1:" + std::to_string(deadPort()) + "/acc");
  // Failures must free the window here: nothing is ever received, so counting arrivals would stop
  // the sender after 8000 messages.
  a.platform->addAgent("s0", std::make_unique<Sender>(counts, dead, true));
  a.start();
  for (auto _ : state) {
    counts.target.fetch_add(kBatch);
    go(a, 1);
    if (!counts.await(counts.failed)) {
      state.SkipWithError("failures did not come back in time");
      break;
    }
  }
  state.SetItemsProcessed(counts.failed.load());
  const auto stats = a.transport->stats();
  state.counters["connect_attempts"] = static_cast<double>(stats.connectAttempts);
  state.counters["failed_fast"] = static_cast<double>(stats.failedFast);
}
BENCHMARK(DeadHost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
