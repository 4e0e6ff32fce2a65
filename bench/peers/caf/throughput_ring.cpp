// Throughput ring: N actors, T tokens circulating with no delay. Every actor
// increments the token and sends it to its successor. Hops are counted in
// per-worker-thread slots so counting adds no shared-cache-line traffic.
//
// usage: throughput_ring N TOKENS THREADS WARMUP_S MEASURE_S
#include <caf/all.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace caf;
using clk = std::chrono::steady_clock;

using init_atom = atom_constant<atom("init")>;

namespace {

struct alignas(64) slot {
  std::atomic<uint64_t> hops{0};
};
constexpr size_t kSlots = 64;
slot g_slots[kSlots];
std::atomic<size_t> g_next_slot{0};

inline void count_hop() {
  thread_local slot* mine = &g_slots[g_next_slot.fetch_add(1) % kSlots];
  // Only this thread writes its slot: a plain load/store avoids a locked op.
  mine->hops.store(mine->hops.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

uint64_t total_hops() {
  uint64_t sum = 0;
  for (auto& s : g_slots) sum += s.hops.load(std::memory_order_relaxed);
  return sum;
}

struct node_state {
  actor succ;
};

behavior node(stateful_actor<node_state>* self) {
  return {
      [=](init_atom, const actor& succ) { self->state.succ = succ; },
      [=](uint32_t token) {
        count_hop();
        self->send(self->state.succ, token + 1);  // unsigned: wraps at 2^32
      },
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s N TOKENS THREADS WARMUP_S MEASURE_S\n", argv[0]);
    return 2;
  }
  const size_t n = std::stoul(argv[1]);
  const size_t tokens = std::stoul(argv[2]);
  const size_t threads = std::stoul(argv[3]);
  const double warmup_s = std::stod(argv[4]);
  const double measure_s = std::stod(argv[5]);
  if (n == 0 || tokens == 0 || tokens > n) {
    fprintf(stderr, "need 0 < TOKENS <= N\n");
    return 2;
  }

  actor_system_config cfg;
  cfg.set("scheduler.max-threads", threads);
  actor_system sys{cfg};
  std::vector<actor> ring;
  ring.reserve(n);
  for (size_t i = 0; i < n; ++i) ring.push_back(sys.spawn(node));
  for (size_t i = 0; i < n; ++i) anon_send(ring[i], init_atom::value, ring[(i + 1) % n]);
  // Mailboxes are FIFO per sender, so init is handled before the token.
  for (size_t k = 0; k < tokens; ++k) anon_send(ring[k * n / tokens], uint32_t{0});

  std::this_thread::sleep_for(std::chrono::duration<double>(warmup_s));
  auto h0 = total_hops();
  auto t0 = clk::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(measure_s));
  auto h1 = total_hops();
  auto t1 = clk::now();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  fprintf(stderr, "hops_per_sec=%.0f hops=%llu interval_s=%.3f n=%zu tokens=%zu threads=%zu\n",
          (h1 - h0) / secs, static_cast<unsigned long long>(h1 - h0), secs, n, tokens,
          sys.scheduler().num_workers());
  fflush(stderr);
  // Tokens never stop circulating; skip the orderly teardown of the ring.
  std::_Exit(0);
}
