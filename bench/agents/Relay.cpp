// vemo.bench.Relay: the throughput ring's agent. Agents r1..rN (ring=N)
// pass counter tokens on as fast as they can: each step forwards one
// waiting message to the successor with its counter increased by one, then
// blocks until the next message, which with more of them waiting already
// means the agent runs again at once, after the other runnable agents.
// Tokens that reach an agent together so leave it in separate steps and
// spread over the ring: forwarded all in one step, they would gather into
// one bunch, moving from agent to agent on one worker while the others idle.
// Once all N agents are through setup(), the last one to get there sends
// `tokens` tokens, one to the successor of each agent numbered
// 1 + k * (N / tokens), k < tokens: tokens sent while the ring still starts
// would pile up at agents not yet started and then travel as one group,
// which is not the workload measured.
//
// The last agent also starts a reporter thread that writes
// "hops_per_sec=..." to standard error after `warmup` seconds of warm-up
// and `measure` seconds of counting (properties warmup=S, measure=S).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "sampleagent/Util.h"
#include "vemo/core/Agent.h"
#include "vemo/core/AgentClass.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"
#include "vemo/lang/acl/ACLMessage.h"
#include "vemo/util/Arguments.h"
#include "vemo/util/BasicProperties.h"
#include "vemo/util/Integer.h"

namespace vemo::bench {
namespace {

using lang::acl::ACLMessage;

// Hops counted per worker thread, each on its own cache line, summed by
// the reporter.
struct alignas(64) Counter {
  std::atomic<std::uint64_t> hops{0};
};
std::array<Counter, 256> counters;
std::atomic<unsigned> nextCounter{0};
thread_local Counter* mine = nullptr;

std::uint64_t totalHops() {
  std::uint64_t n = 0;
  for (const auto& c : counters) n += c.hops.load(std::memory_order_relaxed);
  return n;
}

void countHop() {
  if (mine == nullptr) mine = &counters[nextCounter.fetch_add(1) % counters.size()];
  mine->hops.store(mine->hops.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void startReporter(double warmup, double measure) {
  static std::once_flag once;
  std::call_once(once, [=] {
    std::thread([=] {
      std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
      const std::uint64_t h0 = totalHops();
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(measure));
      const std::uint64_t h1 = totalHops();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const std::string line = fmt::format("hops_per_sec={:.0f} hops={} window_s={:.2f}\n",
                                           static_cast<double>(h1 - h0) / s, h1 - h0, s);
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    }).detach();
  });
}

class Forward final : public core::behaviours::CyclicBehaviour {
 public:
  explicit Forward(const util::BasicProperties& p) : next_(sampleagent::Util::getNextAgent(p)) {}
  void action() override {
    if (auto m = myAgent->receive(); m && m->getPerformative() == ACLMessage::PROPAGATE) {
      // The counter's usual text is changed where it lies; other text
      // (signed, ten digits, not a number) goes through the parse.
      if (std::string* c = m->editContent(); c == nullptr || !util::incrementDecimal(*c)) {
        const std::int32_t n = util::parseInt32(m->getContent());
        m->setContent(
            util::toDecimal(static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + 1u)));
      }
      m->clearAllReceiver();
      m->addReceiver(next_);
      countHop();
      myAgent->send(std::move(m));
    }
    block();
  }

 private:
  core::AID next_;
};

// Agents through setup() so far, in this process.
std::atomic<long> setupsDone{0};

class Relay final : public core::Agent {
 public:
  void setup() override {
    util::BasicProperties p(util::asTextList(getArguments()));
    sampleagent::Util::parseAgentName(*this, p);
    addBehaviour(std::make_unique<Forward>(p));
    const long ring = std::max(p.getIntProperty("ring", 1), 1);
    if (setupsDone.fetch_add(1, std::memory_order_acq_rel) + 1 != ring) return;
    startReporter(p.getIntProperty("warmup", 5), p.getIntProperty("measure", 10));
    const long tokens = std::clamp<long>(p.getIntProperty("tokens", 1), 1, ring);
    const long spacing = std::max<long>(ring / tokens, 1);
    const std::string& name = getLocalName();
    const std::string prefix = name.substr(0, name.find_first_of("0123456789"));
    for (long k = 0; k < tokens; ++k) {
      const long from = 1 + k * spacing;
      ACLMessage token(ACLMessage::PROPAGATE);
      token.setContent("0");
      token.setSender(getAID());
      token.addReceiver(core::AID(prefix + std::to_string(from % ring + 1), true));
      send(std::move(token));
    }
  }
};

}  // namespace
}  // namespace vemo::bench

VEMO_AGENT_CLASS("vemo.bench.Relay", vemo::bench::Relay)
