// The HTTP transport's face and life cycle: one I/O thread running the
// listener (receiving) and the outbox (sending).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "transport/http/HttpTransport.h"

#include <fmt/format.h>
#include <sched.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "runtime/TransportHost.h"
#include "transport/http/Address.h"
#include "transport/http/Beast.h"
#include "transport/http/Counters.h"
#include "transport/http/Listener.h"
#include "transport/http/Outbox.h"

namespace vemo::transport::http {

namespace {

// Runs while `options` is being initialised, so a bad public URL throws before a socket, a thread
// or a connection exists.
HttpTransport::Options checked(HttpTransport::Options o) {
  if (!o.publicUrl.empty() && !parseUrl(o.publicUrl)) {
    throw std::invalid_argument(
        fmt::format("public URL \"{}\" is not an http://HOST:PORT/PATH address", o.publicUrl));
  }
  // A zero would leave messages queued for good: `Outbox::pump` opens a connection only while a
  // destination has fewer than this number, and 0 < 0 is false.
  if (o.connectionsPerDestination == 0) o.connectionsPerDestination = 1;
  if (o.pipelineDepth == 0) o.pipelineDepth = 1;
  return o;
}

// Throws std::invalid_argument for a malformed entry.
NetworkList networks(const std::vector<std::string>& cidrs) {
  NetworkList list;
  for (const auto& cidr : cidrs) list.add(cidr);
  return list;
}

}  // namespace

// The order of the members matters: the listener and the outbox are built with references to
// `options`, `allow`, `counters` and `io`, which therefore have to be declared, and so
// constructed, before them.
struct detail::HttpTransportImpl {
  explicit HttpTransportImpl(HttpTransport::Options o)
      : options(checked(std::move(o))),
        allow(networks(options.allow)),
        listener(options, allow, counters, io),
        outbox(options, allow, counters, io) {}

  void start(runtime::TransportHost& p);
  void run();
  void stop();

  const HttpTransport::Options options;
  const NetworkList allow;
  Counters counters;
  asio::io_context io{1};
  Listener listener;
  Outbox outbox;
  runtime::TransportHost* platform = nullptr;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  bool started = false;
  bool stopped = false;
};

using Impl = detail::HttpTransportImpl;

void Impl::start(runtime::TransportHost& p) {
  if (started) throw std::logic_error("HttpTransport: already started");
  if (stopped) throw std::logic_error("HttpTransport: a stopped transport does not start again");
  // Comes first because it is the step that fails when the address is taken, and because the
  // outbox needs the public URL it settles. After an explicit `bind` it does nothing.
  listener.bind();
  platform = &p;
  outbox.start(p, listener.publicUrl());
  p.report(fmt::format("exchanging messages only with peers in {}",
                       allow.empty() ? std::string("no network")
                                     : fmt::format("{}", fmt::join(allow.texts(), ", "))));
  // Keeps `io.run()` from returning in moments with nothing pending; `stop` drops it to let the
  // thread end.
  work.emplace(asio::make_work_guard(io));
  // Still on the caller's thread, which is no race: the I/O thread is created only on the next
  // line, after all that it reads has been set.
  listener.start(p);
  thread = std::thread([this] { run(); });
  started = true;
}

void Impl::run() {
  // Ready handlers run in bursts of at most `burst`, and the agent threads
  // that a burst's deliveries gave work to are woken once after it:
  // messages read back to back cost a receiving agent's thread one wake,
  // not one each. With nothing ready, the thread looks again for kSpin,
  // yielding its core to any other thread that can run, before it sleeps
  // in the reactor: an answer or a reply that comes within that time is
  // taken without waking a sleeping thread, which costs tens of
  // microseconds here (a round trip to another host over loopback, about
  // 130 us with the sleep, is about 45 us so).
  // Bound to one core (as when its whole host is), the thread runs the
  // rounds of agent threads bound there too instead of waking them
  // (runtime/Shard.h): a release costs no switches, so it comes after
  // kBurstOnOneCore handlers, and a message waits that much less for its
  // agent (from about 200 us to about 100 us under 16 connections).
  constexpr int kBurst = 64;
  constexpr int kBurstOnOneCore = 16;
  constexpr auto kSpin = std::chrono::microseconds(50);
  const int burst = platform->holdWakes(true) ? kBurstOnOneCore : kBurst;
  auto lastWork = std::chrono::steady_clock::now();
  for (;;) {
    try {
      for (;;) {
        int ran = 0;
        while (ran < burst && io.poll_one() != 0) ++ran;
        platform->releaseWakes();
        if (ran != 0) {
          lastWork = std::chrono::steady_clock::now();
          continue;
        }
        if (io.stopped()) break;  // no work left
        if (std::chrono::steady_clock::now() - lastWork < kSpin) {
          sched_yield();
          continue;
        }
        if (io.run_one() == 0) break;
        lastWork = std::chrono::steady_clock::now();
      }
      break;
    } catch (const std::exception& e) {
      platform->report(fmt::format("transport: {}", e.what()));
    } catch (...) {
      platform->report("transport: unknown exception");
    }
  }
  platform->holdWakes(false);
}

void Impl::stop() {
  if (stopped) return;
  stopped = true;
  // Without an I/O thread a posted shutdown would not run and `join` would throw, so the socket is
  // closed right here.
  if (!started) {
    listener.close();
    return;
  }
  // Has to precede the posted shutdown: once it returns no job can enter the inbox, so
  // `outbox.shutdown()` collects every one left there.
  outbox.stopAccepting();
  asio::post(io, [this] {
    listener.shutdown();
    outbox.shutdown();
  });
  work.reset();
  // Waits until the shutdown and the handlers it completes have run; after that the I/O thread no
  // longer touches the platform.
  thread.join();
}

void HttpTransport::flush(std::int64_t millis) {
  if (!impl_->started || impl_->stopped) return;
  // Real time, not the platform's clock: this waits for the network.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  // Polls every 5 ms, so it may overrun the deadline by about one sleep. A `millis` of zero or
  // less returns without sleeping, whether or not messages are left.
  while (!impl_->outbox.idle() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

HttpTransport::HttpTransport(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpTransport::~HttpTransport() { impl_->stop(); }

void HttpTransport::bind() { impl_->listener.bind(); }

std::string HttpTransport::listenAddress() const { return impl_->listener.listenText(); }

std::vector<std::string> HttpTransport::localAddresses() const {
  if (impl_->listener.bound()) return {impl_->listener.publicUrl()};
  if (!impl_->options.publicUrl.empty()) return {impl_->options.publicUrl};
  return {};
}

std::string HttpTransport::defaultPlatformName() const {
  const auto url = parseUrl(impl_->listener.publicUrl());
  if (!url) return {};
  return fmt::format("{}/VEMO", url->hostHeader());
}

void HttpTransport::start(runtime::TransportHost& platform) { impl_->start(platform); }

void HttpTransport::stop() { impl_->stop(); }

void HttpTransport::send(std::unique_ptr<lang::acl::ACLMessage> msg,
                         std::vector<core::AID> receivers, std::string platform) {
  impl_->outbox.send(std::move(msg), std::move(receivers), platform);
}

HttpTransport::Stats HttpTransport::stats() const {
  const auto& c = impl_->counters;
  auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  Stats s;
  s.delivered = get(c.delivered);
  s.failed = c.failures.load(Counters::kFailed);
  s.failedFast = c.failures.load(Counters::kFailedFast);
  s.connectAttempts = get(c.connectAttempts);
  s.connectFailures = get(c.connectFailures);
  s.retried = get(c.retried);
  s.repeatsDropped = get(c.repeatsDropped);
  s.requestsAccepted = get(c.requestsAccepted);
  s.requestsRejected = get(c.requestsRejected);
  s.connectionsRefused = get(c.connectionsRefused);
  s.connectionsIn = get(c.connectionsIn);
  s.connectionsOut = get(c.connectionsOut);
  s.queuedMessages = get(c.queuedMessages);
  s.queuedBytes = get(c.queuedBytes);
  return s;
}

const HttpTransport::Options& HttpTransport::options() const noexcept { return impl_->options; }

}  // namespace vemo::transport::http
