// Feeds arbitrary bytes, as a peer would send them on one connection, to
// the request handling of a platform (no sockets). The answers must not
// depend on how the bytes were split into reads: the input goes in once
// whole and once in small pieces, and both must answer the same (but for
// the interim "100 Continue", which only a body still to come gets).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "transport/http/ServerConnection.h"
#include "vemo/core/Agent.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"
#include "vemo/runtime/Platform.h"

namespace {

using vemo::transport::http::ServerConnection;
using vemo::transport::http::ServerLimits;

// Takes whatever reaches it, so that its queue does not stay full.
class Sink final : public vemo::core::Agent {
  class Drain final : public vemo::core::behaviours::CyclicBehaviour {
    void action() override {
      while (myAgent->receive()) {
      }
      block();
    }
  };

 public:
  void setup() override { addBehaviour(std::make_unique<Drain>()); }
};

vemo::runtime::Platform& platform() {
  static auto* p = [] {
    vemo::runtime::PlatformOptions o;
    o.name = "fuzz";
    o.threads = 1;
    o.mailboxLimit = 8;
    o.diagnostics = [](std::string_view) {};
    auto* made = new vemo::runtime::Platform(o, std::make_shared<vemo::runtime::ManualClock>(0),
                                             std::make_shared<vemo::runtime::MemoryTraceSink>());
    made->addAgent("bob", std::make_unique<Sink>());
    made->startAgents();
    made->runDue();
    return made;
  }();
  return *p;
}

std::string answer(std::string_view input, std::size_t piece) {
  ServerLimits limits;
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 16 * 1024;
  limits.maxReceivers = 16;
  ServerConnection connection(platform(), limits, "fuzz:1");
  std::string out;
  while (!input.empty()) {
    const std::size_t n = std::min(piece, input.size());
    connection.receive(input.substr(0, n), out);
    input.remove_prefix(n);
  }
  platform().runDue();
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  for (auto at = out.find(kContinue); at != std::string::npos; at = out.find(kContinue, at)) {
    out.erase(at, kContinue.size());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string whole = answer(input, input.size() + 1);
  const std::string pieces = answer(input, size % 13 + 1);
  if (!whole.empty() && whole.compare(0, 9, "HTTP/1.1 ") != 0) {
    std::fprintf(stderr, "an answer that is not HTTP/1.1:\n%s\n", whole.c_str());
    std::abort();
  }
  if (whole != pieces) {
    std::fprintf(stderr,
                 "the answers depend on the reads:\n--- whole\n%s\n--- in pieces of %zu\n%s\n",
                 whole.c_str(), size % 13 + 1, pieces.c_str());
    std::abort();
  }
  return 0;
}
