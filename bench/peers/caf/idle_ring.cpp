// Idle ring: N mostly sleeping actors, a single token crawling around.
//
// Each actor re-arms two delayed messages to itself: "collect" every 500 ms
// (take at most one queued message and trace it) and "forward" every cycle
// (pass the token on if one is pending). Each is re-armed with a relative
// delay (delayed_send) when its step runs, so a scheduler that falls behind
// runs each step once late instead of catching up every missed deadline.
// Incoming messages are parked in
// a small per-actor inbox so that only the collector consumes them,
// mirroring a mailbox polled on a timer.
//
// All delayed messages of CAF 0.17 go through one clock thread (a multimap
// fed through a ring buffer), which caps the timer rate of the whole system.
//
// usage: idle_ring N CYCLE_MS THREADS RUN_S TRACE_FILE
#include <caf/all.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace caf;
using clk = std::chrono::steady_clock;

using init_atom = atom_constant<atom("init")>;
using collect_atom = atom_constant<atom("collect")>;
using forward_atom = atom_constant<atom("forward")>;
using msg_atom = atom_constant<atom("msg")>;

namespace {

// Taken during static initialisation: the earliest point our code runs.
const clk::time_point g_process_start = clk::now();

constexpr uint32_t kAms = 0;      // sender id of the simulated remote peer
constexpr int64_t kFailure = -1;  // content "failure"; >= 0 is a token value
constexpr auto kCollectEvery = std::chrono::milliseconds(500);

std::chrono::milliseconds g_cycle{5000};
FILE* g_trace = nullptr;  // fully buffered; stdio locks per call
std::atomic<size_t> g_not_started{0};

// Collector wake-ups, one padded slot per worker thread: tells whether the
// scheduler keeps up (the expected rate is 2 per agent per second).
struct alignas(64) slot {
  std::atomic<uint64_t> ticks{0};
};
constexpr size_t kSlots = 64;
slot g_slots[kSlots];
std::atomic<size_t> g_next_slot{0};

inline void count_tick() {
  thread_local slot* mine = &g_slots[g_next_slot.fetch_add(1) % kSlots];
  mine->ticks.store(mine->ticks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

uint64_t total_ticks() {
  uint64_t sum = 0;
  for (auto& s : g_slots) sum += s.ticks.load(std::memory_order_relaxed);
  return sum;
}
std::promise<void> g_all_started;

void trace(const char* buf, int len) { fwrite(buf, 1, static_cast<size_t>(len), g_trace); }

struct agent_state {
  uint32_t id = 0;  // 1-based
  uint32_t succ_id = 0;
  actor succ;
  bool pending = false;
  uint32_t counter = 0;
  std::vector<std::pair<uint32_t, int64_t>> inbox;  // (sender, content)
};

behavior agent(stateful_actor<agent_state>* self, uint32_t id) {
  self->state.id = id;
  return {
      [=](init_atom, uint32_t succ_id, const actor& succ) {
        auto& st = self->state;
        st.succ_id = succ_id;
        st.succ = succ;
        char buf[64];
        trace(buf, snprintf(buf, sizeof buf, "Starting agent: a%u\n", id));
        // The remote target is unreachable: the failure comes straight back.
        self->send(self, msg_atom::value, kAms, kFailure);
        if (id == 1) {
          self->send(succ, msg_atom::value, id, int64_t{0});
          trace(buf, snprintf(buf, sizeof buf, "a1 >>[a%u]=0\n", succ_id));
        }
        self->delayed_send(self, kCollectEvery, collect_atom::value);
        self->delayed_send(self, g_cycle, forward_atom::value);
        if (g_not_started.fetch_sub(1) == 1) g_all_started.set_value();
      },
      [=](msg_atom, uint32_t from, int64_t content) {
        self->state.inbox.emplace_back(from, content);
      },
      [=](collect_atom) {
        auto& st = self->state;
        count_tick();
        self->delayed_send(self, kCollectEvery, collect_atom::value);
        if (st.inbox.empty()) return;
        auto [from, content] = st.inbox.front();
        st.inbox.erase(st.inbox.begin());
        char buf[80];
        int len;
        if (content == kFailure)
          len = from == kAms ? snprintf(buf, sizeof buf, "a%u << [ams]=failure\n", st.id)
                             : snprintf(buf, sizeof buf, "a%u << [a%u]=failure\n", st.id, from);
        else
          len = snprintf(buf, sizeof buf, "a%u << [a%u]=%lld\n", st.id, from,
                         static_cast<long long>(content));
        trace(buf, len);
        if (content != kFailure) {
          st.pending = true;
          st.counter = static_cast<uint32_t>(content);
        }
      },
      [=](forward_atom) {
        auto& st = self->state;
        self->delayed_send(self, g_cycle, forward_atom::value);
        if (!st.pending) return;
        st.pending = false;
        ++st.counter;  // unsigned: wraps at 2^32
        char buf[64];
        trace(buf, snprintf(buf, sizeof buf, "a%u >>[a%u]=%u\n", st.id, st.succ_id, st.counter));
        self->send(st.succ, msg_atom::value, st.id, int64_t{st.counter});
      },
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s N CYCLE_MS THREADS RUN_S TRACE_FILE\n", argv[0]);
    return 2;
  }
  const uint32_t n = static_cast<uint32_t>(std::stoul(argv[1]));
  g_cycle = std::chrono::milliseconds(std::stol(argv[2]));
  const size_t threads = std::stoul(argv[3]);
  const double run_s = std::stod(argv[4]);
  g_trace = fopen(argv[5], "w");
  if (!g_trace) {
    perror(argv[5]);
    return 1;
  }
  setvbuf(g_trace, nullptr, _IOFBF, 1 << 20);

  actor_system_config cfg;
  cfg.set("scheduler.max-threads", threads);
  {
    actor_system sys{cfg};
    auto started = g_all_started.get_future();
    g_not_started = n;
    std::vector<actor> agents;
    agents.reserve(n);
    for (uint32_t i = 1; i <= n; ++i) agents.push_back(sys.spawn(agent, i));
    for (uint32_t i = 1; i <= n; ++i) {
      uint32_t s = i % n + 1;
      anon_send(agents[i - 1], init_atom::value, s, agents[s - 1]);
    }
    if (n > 0) started.wait();
    auto startup = std::chrono::duration<double, std::milli>(clk::now() - g_process_start);
    fprintf(stderr, "startup_ms=%.1f agents=%u threads=%zu\n", startup.count(), n,
            sys.scheduler().num_workers());
    auto k0 = total_ticks();
    auto t0 = clk::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(run_s));
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    fprintf(stderr, "collect_per_sec=%.0f expected=%u\n", (total_ticks() - k0) / secs, 2 * n);
    // An orderly teardown of 10^6 actors takes far longer than the run
    // itself; flush the trace and leave, like the BEAM's halt.
    fflush(g_trace);
    fflush(stderr);
    std::_Exit(0);
  }
}
