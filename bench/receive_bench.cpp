// The receiving side alone, for a comparison with a plain HTTP server: one
// platform with its HTTP transport listening on --port and one agent
// ("sink") that takes every message it is sent. A load generator posts the
// same message again and again; this program writes that request's body
// and Content-Type into --request-dir first (a message to the sink from an
// agent of another platform, as a peer sends it, without the received
// stamp that would make repeats be dropped), then serves until SIGINT or
// SIGTERM and prints how many messages the sink took. With
// --count-allocations it also prints the allocations made per message taken
// (every thread's, from the first message to the stop). With --probe-cpu,
// also the latency of a message under the load (bench/receive_probe.h; its
// thread's allocations would count too, so the two do not go together).
//
//   taskset -c 9 build/bin/vemo_receive_bench --port 7790 --request-dir /tmp/r [--probe-cpu 10]
//
// bench/receive_vs_nginx.sh runs it and nginx under the same load.
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "allocation_count.h"
#include "receive_probe.h"
#include "transport/http/HttpTransport.h"
#include "transport/wire/Message.h"
#include "vemo/core/Agent.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"
#include "vemo/runtime/Platform.h"

namespace {

using vemo::core::AID;
using vemo::lang::acl::ACLMessage;

std::atomic<std::uint64_t> taken{0};
// The allocations counted before the first message was taken: start-up's.
std::atomic<std::uint64_t> atFirst{0};
std::atomic<bool> first{true};
vemo::bench::ReceiveProbe probe;

class Sink final : public vemo::core::Agent {
 public:
  void setup() override { addBehaviour(std::make_unique<Take>()); }

 private:
  class Take final : public vemo::core::behaviours::CyclicBehaviour {
   public:
    void action() override {
      while (auto m = myAgent->receive()) {
        taken.fetch_add(1, std::memory_order_relaxed);
        probe.note(m->getContent());
        if (vemo::bench::countingAllocations() &&
            first.exchange(false, std::memory_order_relaxed)) {
          atFirst.store(vemo::bench::allocationsCounted(), std::memory_order_relaxed);
        }
      }
      block();
    }
  };
};

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int probeCpu = -1;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--count-allocations") {
      vemo::bench::countAllocations(true);
      continue;
    }
    if (i + 1 == argc) break;
    if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--request-dir") {
      dir = argv[i + 1];
    } else if (flag == "--probe-cpu") {
      probeCpu = std::atoi(argv[i + 1]);
    }
    ++i;
  }
  if (port <= 0 || port > 65535 || dir.empty()) {
    std::fprintf(
        stderr, "usage: %s --port PORT --request-dir DIR [--count-allocations | --probe-cpu CPU]\n",
        argv[0]);
    return 2;
  }
  // The signals that end the run are taken by sigwait below, not by the
  // threads started from here on (they inherit the mask).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  vemo::transport::http::HttpTransport::Options options;
  options.listenPort = static_cast<std::uint16_t>(port);
  auto transport = std::make_shared<vemo::transport::http::HttpTransport>(options);
  transport->bind();
  vemo::runtime::PlatformOptions o;
  o.name = transport->defaultPlatformName();
  o.threads = 1;
  vemo::runtime::Platform platform(o, std::make_shared<vemo::runtime::SteadyClock>(),
                                   std::make_shared<vemo::runtime::MemoryTraceSink>());
  platform.addAgent("sink", std::make_unique<Sink>());
  platform.setTransport(transport);
  platform.start();
  platform.startAgents();

  AID sender("s0@127.0.0.1:9/VEMO", true);
  sender.addAddresses("http://127.0.0.1:9/acc");
  AID sink("sink@" + platform.getName(), true);
  sink.addAddresses(transport->localAddresses().front());
  ACLMessage m(ACLMessage::INFORM);
  m.setSender(sender);
  m.addReceiver(sink);
  m.setContent("a message of about forty bytes, #");
  const auto request = vemo::transport::wire::encodeMessage(m, {sink});
  writeFile(dir + "/body", request.body);
  writeFile(dir + "/content-type", request.contentType);

  if (probeCpu >= 0) probe.start(probeCpu, port, m, sink);
  std::fprintf(stderr, "ready\n");
  int signal = 0;
  sigwait(&stop, &signal);
  probe.stop();
  const auto stats = transport->stats();
  const std::uint64_t counted = vemo::bench::allocationsCounted() - atFirst.load();
  platform.stop();
  std::printf("taken=%llu accepted=%llu rejected=%llu",
              static_cast<unsigned long long>(taken.load()),
              static_cast<unsigned long long>(stats.requestsAccepted),
              static_cast<unsigned long long>(stats.requestsRejected));
  if (vemo::bench::countingAllocations() && taken.load() > 1) {
    std::printf(" allocations/message=%.2f",
                static_cast<double>(counted) / static_cast<double>(taken.load() - 1));
  }
  if (probeCpu >= 0) std::printf(" %s", probe.summary().c_str());
  std::printf("\n");
  return 0;
}
