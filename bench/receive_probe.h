// The latency of a message under load, for bench/receive_bench.cpp: a
// thread bound to a core of its own sends one message a millisecond to the
// sink over a connection of its own, its send time as content, and the
// sink, taking it, notes how long it took from the send to the agent.
//
// Threading: `start` and `stop` on one thread; `note` on the sink's.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vemo/core/AID.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::bench {

class ReceiveProbe {
 public:
  // Sends `model` with new content, to `sink` listening on `port` of the
  // loopback, from a thread bound to `cpu`.
  void start(int cpu, int port, const lang::acl::ACLMessage& model, const core::AID& sink);
  // Ends the sending; the notes stay.
  void stop();
  // By the sink for each message it takes: true if it was a probe's.
  bool note(const std::string& content);
  // "probes=N probe_us_p50=.. p99=.. max=..", once the sink takes no more.
  std::string summary();

 private:
  void run(int cpu, int port, lang::acl::ACLMessage model, const core::AID& sink);

  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<double> micros_;  // the sink's thread's
};

}  // namespace vemo::bench
