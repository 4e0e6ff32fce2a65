// A platform: the agents of one host, the worker threads that run them, and
// message delivery between them and, through a Transport, to other hosts.
//
// Agents are spread over a fixed number of shards, each run by one worker
// thread; an agent stays on its shard for life, so its setup() and its
// behaviours' steps never overlap, and different agents run in parallel.
// Each shard keeps its agents' waits in a timing wheel.
//
// A platform can also be driven by hand on a ManualClock (no worker
// threads): `runDue` and `runUntil` run the due work on the calling thread,
// so tests control time exactly.
//
// Thread-safety: `addAgent`, `startAgents`, `deliver`, `deliverLocal`,
// `failBack`, `report`, `transportHost` and the accessors may be called
// from any thread; `start`, `stop`, `runDue` and `runUntil` from one
// controlling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/core/AID.h"
#include "vemo/core/Agent.h"
#include "vemo/export.h"
#include "vemo/lang/acl/ACLMessage.h"
#include "vemo/runtime/Clock.h"
#include "vemo/runtime/TraceSink.h"
#include "vemo/runtime/Transport.h"

namespace vemo::runtime {

class TransportHost;
namespace detail {
class Shard;
class Directory;
class Diagnostics;
class Delivery;
struct StateAccess;
}  // namespace detail

struct PlatformOptions {
  std::string name = "vemo";
  // Worker threads (shards); 0 means one per core.
  unsigned threads = 0;
  // Messages that may wait in one agent's queue; past it, senders get a
  // failure message.
  std::uint32_t mailboxLimit = 100000;
  // When a behaviour's step throws, it runs again after this long.
  std::int64_t failureRetryMillis = 1000;
  // Receives each diagnostic line (without line end); default:
  // writeDiagnosticLine.
  std::function<void(std::string_view)> diagnostics;
  // Diagnostic lines written in a second at most (0: no limit); the count
  // of lines past it is written when lines may flow again, and at stop.
  unsigned diagnosticsPerSecond = 20;
  // At stop, how long agents go on running, with messages from other hosts
  // refused, before the messages still queued go back to their senders.
  std::int64_t stopGraceMillis = 0;
  // At stop, how long the transport may take to send what is queued.
  std::int64_t stopFlushMillis = 2000;
  // Told of each agent whose setup() failed (its local name and why), on
  // the worker thread that ran it, before `startedAgents` counts it; must be
  // quick and thread-safe. None by default.
  std::function<void(std::string_view agent, std::string_view reason)> onStartFailure;
};

// Writes `line` whole to standard error as one line, prefixed "vemo: ": the
// platform's default diagnostics, and the host's own.
VEMO_EXPORT void writeDiagnosticLine(std::string_view line);

// How late behaviour steps started against their due time.
struct VEMO_EXPORT LatenessStats {
  std::uint64_t steps = 0;  // every behaviour step run, timed or not
  std::uint64_t runs = 0;   // steps that ran after a timed wait
  std::int64_t maxMillis = 0;
  std::vector<std::uint64_t> histogram;  // index = ms late; last bucket = more
  // The smallest lateness (ms) that `fraction` of runs did not exceed.
  std::int64_t percentile(double fraction) const;
};

class VEMO_EXPORT Platform {
 public:
  Platform(PlatformOptions options, std::shared_ptr<Clock> clock, std::shared_ptr<TraceSink> trace);
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  const std::string& getName() const noexcept { return options_.name; }
  // Transport addresses of this platform (empty without a transport).
  const std::vector<std::string>& getAddresses() const noexcept { return addresses_; }
  // Starts `transport` with this platform as its host, and takes its
  // addresses. Must be called before `start`.
  void setTransport(std::shared_ptr<Transport> transport);
  // What a transport sees of this platform (runtime/TransportHost.h).
  TransportHost& transportHost() noexcept;

  // Creates and registers an agent; messages to it are queued from now on.
  // Its setup() runs once `startAgents` has been called. Throws
  // std::invalid_argument for a malformed or duplicate name.
  core::Agent& addAgent(std::string localName, std::unique_ptr<core::Agent> agent,
                        std::shared_ptr<const core::Arguments> arguments = nullptr);
  // An agent to create, as `addAgents` asks for it.
  struct NewAgent {
    std::string localName;
    std::unique_ptr<core::Agent> agent;
    std::shared_ptr<const core::Arguments> arguments;
  };
  // Creates and registers `count` agents, those that `make(i)` returns for
  // i from 0 to count-1, on one thread per shard at once: each shard takes
  // one contiguous range of them, so agents next to each other in the order
  // share a shard (a ring's neighbours but at the ends of the ranges). `make`
  // is called on those threads, each i once, and must be thread-safe. While
  // they run, `progress` (if any) is called on the calling thread now and
  // then with the count created so far. Throws std::invalid_argument for a
  // malformed or duplicate name, that of the lowest index that failed (of
  // a name given twice, the one registered second fails), once every
  // thread is done; the agents already made stay registered.
  void addAgents(std::size_t count, const std::function<NewAgent(std::size_t)>& make,
                 const std::function<void(std::size_t)>& progress = nullptr);
  // Lets every agent added so far, and every later one, run its setup().
  void startAgents();
  std::size_t agentCount() const noexcept;
  // Agents whose setup() has returned or failed.
  std::size_t startedAgents() const noexcept;
  // Makes room for `n` more agents in the directory, for hosts that add very many.
  void reserveAgents(std::size_t n);

  // Starts one worker thread per shard (the transport was started by
  // `setTransport`).
  void start();
  // Stops in order, so that nothing accepted disappears without a word:
  // messages from other hosts are refused (503); agents run on for
  // `stopGraceMillis`; the workers stop; every message still queued goes
  // back to its sender on another host as a failure ("platform stopping"),
  // and those whose sender is an agent here (stopped too) or none are
  // counted on standard error; the transport sends what it holds within
  // `stopFlushMillis` and stops; the trace is flushed. Idempotent.
  void stop();

  // Runs, on this thread, all work due at the clock's current reading.
  void runDue();
  // Moves `clock` forward to each due time up to `clockMillis`, running the
  // work due at each, then sets it to `clockMillis`.
  void runUntil(std::int64_t clockMillis, ManualClock& clock);

  // Routes `msg` to each of its receivers: local ones into their queues,
  // others through the transport. What cannot be delivered comes back to
  // the sender as a failure message from "ams".
  void deliver(std::unique_ptr<lang::acl::ACLMessage> msg);

  enum class LocalDelivery : std::uint8_t { Delivered, NoSuchAgent, QueueFull };
  // Queues `msg` for the local agent `localName`. On success the message is
  // taken; otherwise it stays with the caller.
  LocalDelivery deliverLocal(std::string_view localName,
                             std::unique_ptr<lang::acl::ACLMessage>& msg);

  // Tells the sender of `failed` that it could not reach `receiver`: a
  // failure message from "ams" naming the reason. A failure notice that
  // cannot be delivered is reported, never answered with another.
  void failBack(const lang::acl::ACLMessage& failed, const core::AID& receiver,
                std::string_view reason);

  // Whether `aid` names an agent of this platform (or no platform at all).
  bool isLocal(const core::AID& aid) const noexcept;
  const core::AID& amsAID() const noexcept;

  // Writes one diagnostic line, within the limit of `diagnosticsPerSecond`.
  void report(std::string_view line) const;

  Clock& clock() const noexcept { return *clock_; }
  TraceSink& trace() const noexcept { return *trace_; }
  const PlatformOptions& options() const noexcept { return options_; }
  LatenessStats lateness() const;
  // Restarts the worst-lateness figure (the counts keep running).
  void resetLatenessMax() noexcept;

 private:
  friend class detail::Shard;
  friend struct detail::StateAccess;

  // Names and registers `agent` on `shard`; the caller then posts it there.
  core::Agent& registerAgent(std::string localName, core::Agent& agent,
                             std::shared_ptr<const core::Arguments> arguments,
                             detail::Shard& shard);

  PlatformOptions options_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<TraceSink> trace_;
  std::shared_ptr<Transport> transport_;
  std::vector<std::string> addresses_;
  std::unique_ptr<detail::Diagnostics> diagnostics_;
  std::unique_ptr<detail::Directory> directory_;
  std::unique_ptr<detail::Delivery> delivery_;
  std::vector<std::unique_ptr<detail::Shard>> shards_;
  std::atomic<std::size_t> nextShard_{0};
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace vemo::runtime
