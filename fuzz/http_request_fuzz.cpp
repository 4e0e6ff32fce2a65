// Feeds arbitrary bytes, as a peer would send them on one connection, to
// the request handling of a platform (no sockets). What the server does
// must not depend on how the bytes were split into reads: the input goes in
// whole, in pieces of 1 + size % 13 bytes and byte by byte, and each way
// must give the very same answers (interim "100 Continue" included), deliver
// the same messages, send the same failure notices and leave the
// connection open or closing alike. Each way runs on a platform of its own,
// made afresh for every input, so no input's result depends on another's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport/http/ServerConnection.h"
#include "transport/wire/AclCodec.h"
#include "vemo/core/Agent.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"
#include "vemo/runtime/Platform.h"

namespace {

using vemo::lang::acl::ACLMessage;
using vemo::transport::http::ServerConnection;
using vemo::transport::http::ServerLimits;

// What one way of reading made happen, in the ACL string form.
using Log = std::vector<std::string>;

// Keeps whatever reaches it, so that its queue does not stay full.
class Sink final : public vemo::core::Agent {
  class Drain final : public vemo::core::behaviours::CyclicBehaviour {
   public:
    explicit Drain(Log& log) : log_(log) {}
    void action() override {
      while (auto m = myAgent->receive()) log_.push_back(vemo::transport::acl::encode(*m));
      block();
    }

   private:
    Log& log_;
  };

 public:
  explicit Sink(Log& log) : log_(log) {}
  void setup() override { addBehaviour(std::make_unique<Drain>(log_)); }

 private:
  Log& log_;
};

// Keeps the failure notices the platform sends to other platforms.
class Notices final : public vemo::runtime::Transport {
 public:
  std::vector<std::string> localAddresses() const override { return {"http://fuzz:7788/acc"}; }
  void start(vemo::runtime::TransportHost&) override {}
  void stop() override {}
  void send(std::unique_ptr<ACLMessage> msg, std::vector<vemo::core::AID>, std::string) override {
    std::lock_guard lock(mutex_);
    log_.push_back(vemo::transport::acl::encode(*msg));
  }
  Log taken() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::mutex mutex_;
  Log log_;
};

struct Outcome {
  std::string answers;
  bool closing = false;
  Log delivered;
  Log notices;
  bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view input, std::size_t piece) {
  vemo::runtime::PlatformOptions o;
  o.name = "fuzz";
  o.threads = 1;
  o.mailboxLimit = 8;
  o.diagnostics = [](std::string_view) {};
  auto clock = std::make_shared<vemo::runtime::ManualClock>(0);
  vemo::runtime::Platform platform(o, clock, std::make_shared<vemo::runtime::MemoryTraceSink>());
  auto notices = std::make_shared<Notices>();
  platform.setTransport(notices);
  Outcome outcome;
  platform.addAgent("bob", std::make_unique<Sink>(outcome.delivered));
  platform.startAgents();
  platform.runDue();

  ServerLimits limits;
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 16 * 1024;
  limits.maxReceivers = 16;
  limits.unixSeconds = [] { return std::int64_t{1'800'000'000}; };
  ServerConnection connection(platform.transportHost(), limits, "fuzz:1");
  while (!input.empty()) {
    const std::size_t n = std::min(piece, input.size());
    connection.receive(input.substr(0, n), outcome.answers);
    input.remove_prefix(n);
  }
  platform.runDue();
  outcome.closing = connection.closing();
  outcome.notices = notices->taken();
  return outcome;
}

void mismatch(const char* what, const Outcome& whole, const Outcome& split, std::size_t piece) {
  std::fprintf(stderr, "%s depend on the reads (whole, then in pieces of %zu):\n", what, piece);
  std::fprintf(stderr, "--- whole: closing=%d, %zu delivered, %zu notices\n%s\n", whole.closing,
               whole.delivered.size(), whole.notices.size(), whole.answers.c_str());
  std::fprintf(stderr, "--- in pieces: closing=%d, %zu delivered, %zu notices\n%s\n", split.closing,
               split.delivered.size(), split.notices.size(), split.answers.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome whole = run(input, input.size() + 1);
  // FUZZ_HTTP_SHOW=1 shows what an input (a file given on the command line) gets.
  if (static const bool show = std::getenv("FUZZ_HTTP_SHOW") != nullptr; show) {
    std::fprintf(stderr, "closing=%d, %zu delivered, %zu notices\n%s\n", whole.closing,
                 whole.delivered.size(), whole.notices.size(), whole.answers.c_str());
  }
  if (!whole.answers.empty() && whole.answers.compare(0, 9, "HTTP/1.1 ") != 0) {
    std::fprintf(stderr, "an answer that is not HTTP/1.1:\n%s\n", whole.answers.c_str());
    std::abort();
  }
  for (const std::size_t piece : {size % 13 + 1, std::size_t{1}}) {
    const Outcome split = run(input, piece);
    if (split.answers != whole.answers) mismatch("the answers", whole, split, piece);
    if (split.closing != whole.closing) mismatch("the connection's fate", whole, split, piece);
    if (split.delivered != whole.delivered) mismatch("the deliveries", whole, split, piece);
    if (split.notices != whole.notices) mismatch("the failure notices", whole, split, piece);
  }
  return 0;
}
