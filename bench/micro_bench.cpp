// Micro-benchmarks of the runtime's hot parts: the timing wheel, the
// mailbox, local delivery and the trace sink.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/Mailbox.h"
#include "runtime/TimerWheel.h"
#include "runtime/TransportHost.h"
#include "vemo/runtime/Platform.h"
#include "vemo/runtime/TraceSink.h"

namespace {

using vemo::lang::acl::ACLMessage;

// The wheel is handed pointers to these nodes and keeps its bookkeeping in their timer fields;
// `wait` belongs to the benchmark and holds the node's re-arm period in milliseconds.
struct Node {
  std::uint32_t timerIndex_ = 0;
  std::uint64_t timerDue_ = 0;
  std::uint16_t timerSlot_ = vemo::runtime::detail::TimerWheel<Node>::kNotQueued;
  std::uint64_t wait = 0;
};

// Steady state of the idle ring's waits: each node re-arms with its own
// period (500 or 5000 ms) when it expires; one iteration = one millisecond.
void BM_WheelSteadyState(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  vemo::runtime::detail::TimerWheel<Node> wheel(0);
  // Sized once and never grown: the wheel holds pointers into this vector, and a reallocation
  // would leave them dangling.
  std::vector<Node> nodes(n);
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i < n; ++i) {
    nodes[i].wait = i % 2 == 0 ? 500 : 5000;
    // First due times are spread over 1..wait, so the nodes do not all expire on the same tick;
    // the fixed seed repeats the same spread in every run.
    wheel.insert(&nodes[i], 1 + rng() % nodes[i].wait);
  }
  std::vector<Node*> expired;
  std::uint64_t t = 0;
  std::size_t fired = 0;
  for (auto _ : state) {
    ++t;
    // Expired nodes are collected first and re-armed only after advance() returns, so the callback
    // never inserts into the wheel while it is being walked.
    wheel.advance(t, [&](Node* x) { expired.push_back(x); });
    for (Node* x : expired) wheel.insert(x, t + x->wait);
    fired += expired.size();
    expired.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(fired));
  // Expected near n/2/500 + n/2/5000: for n = 1000 that is 1 + 0.1 = 1.1 expiries per millisecond.
  state.counters["per_ms"] =
      benchmark::Counter(static_cast<double>(fired) / static_cast<double>(t));
}
BENCHMARK(BM_WheelSteadyState)->Arg(1000)->Arg(100'000)->Arg(1'000'000);

void BM_MailboxPushPop(benchmark::State& state) {
  vemo::runtime::detail::Mailbox box;
  std::vector<std::unique_ptr<ACLMessage>> pool;
  for (int i = 0; i < 64; ++i) pool.push_back(std::make_unique<ACLMessage>(ACLMessage::INFORM));
  for (auto _ : state) {
    for (auto& m : pool) box.push(m, 1000);
    // Each pop refills a pool slot, so the same 64 messages circulate and the timed loop creates
    // none.
    for (auto& m : pool) m = box.pop();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_MailboxPushPop);

// Adds no behaviour, so delivered messages stay queued until the benchmark drains them.
class Idle final : public vemo::core::Agent {};

// A platform "b" on a manual clock with one agent, "target", whose queue
// takes every message delivered: the loop empties it every 1024 deliveries,
// outside the timing.
struct OneTarget {
  static vemo::runtime::PlatformOptions options() {
    vemo::runtime::PlatformOptions o;
    o.name = "b";
    o.threads = 1;
    o.mailboxLimit = 1u << 30;
    return o;
  }

  vemo::runtime::Platform platform{options(), std::make_shared<vemo::runtime::ManualClock>(),
                                   std::make_shared<vemo::runtime::MemoryTraceSink>()};
  vemo::core::Agent& agent = platform.addAgent("target", std::make_unique<Idle>());

  template <class Deliver>
  void run(benchmark::State& state, Deliver&& deliver) {
    std::size_t n = 0;
    for (auto _ : state) {
      deliver();
      if (++n % 1024 == 0) {
        state.PauseTiming();
        while (agent.receive()) {
        }
        state.ResumeTiming();
      }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  }
};

// Platform::deliver of a one-receiver message to a local agent's queue.
void BM_DeliverLocal(benchmark::State& state) {
  OneTarget t;
  ACLMessage m(ACLMessage::PROPAGATE);
  m.addReceiver(vemo::core::AID("target@b", true));
  m.setSender(vemo::core::AID("source@b", true));
  m.setContent("12345");
  t.run(state, [&] { t.platform.deliver(std::make_unique<ACLMessage>(m)); });
}
BENCHMARK(BM_DeliverLocal);

// TransportHost::deliverInbound of a message from another host to a local
// agent, as the transport's thread hands it over: its receiver list comes
// with it, each receiver a copy of one identifier (the decoder keeps the
// recent ones).
void BM_DeliverInbound(benchmark::State& state) {
  OneTarget t;
  vemo::runtime::TransportHost& host = t.platform.transportHost();
  const vemo::core::AID target("target@b", true);
  ACLMessage m(ACLMessage::INFORM);
  m.addReceiver(target);
  m.setSender(vemo::core::AID("source@a", true));
  m.setContent("12345");
  t.run(state, [&] { host.deliverInbound(std::make_unique<ACLMessage>(m), {target}); });
}
BENCHMARK(BM_DeliverInbound);

// Trace lines from several threads at once into one file sink.
void BM_TraceSink(benchmark::State& state) {
  // Static because every benchmark thread runs this function: thread 0 sets the sink up, and the
  // others touch it only inside the loop, whose start and end synchronise all threads.
  static std::shared_ptr<vemo::runtime::FdTraceSink> sink;
  static int fd = -1;
  if (state.thread_index() == 0) {
    fd = ::open("/dev/null", O_WRONLY);
    sink = std::make_shared<vemo::runtime::FdTraceSink>(fd, vemo::runtime::FdTraceSink::Options{});
  }
  const std::string name = "a" + std::to_string(state.thread_index() * 100000 + 12345);
  for (auto _ : state) sink->write({name, " << [", "a99999", "]=", "123456"});
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (state.thread_index() == 0) {
    // Released before the descriptor it writes to is closed.
    sink.reset();
    ::close(fd);
  }
}
BENCHMARK(BM_TraceSink)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
