// The operations console of a host.
#include "admin/Console.h"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

#include "transport/http/Address.h"
#include "transport/http/HttpTransport.h"
#include "vemo/core/Agent.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"

namespace vemo::admin {

// The console's identity on the platform: replies to what it sent land
// here and are dropped, rather than failing back to their senders.
class ConsoleAgent final : public core::Agent {
  class Drain final : public core::behaviours::CyclicBehaviour {
   public:
    // Takes messages until receive() returns null, so a burst is cleared in one step, then blocks
    // so that the cyclic behaviour does not spin on an empty queue.
    void action() override {
      while (myAgent->receive()) {
      }
      block();
    }
  };

 public:
  void setup() override { addBehaviour(std::make_unique<Drain>()); }
};

std::string readTokenFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    throw std::invalid_argument(fmt::format("--admin-token-file {}: cannot read a token", path));
  }
  const auto first = line.find_first_not_of(" \t\r");
  // The '\r' is trimmed too, so a file with Windows line ends yields the same token.
  const auto last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) {
    throw std::invalid_argument(
        fmt::format("--admin-token-file {}: the first line is empty", path));
  }
  // For "  abc " first is 2 and last is 4, so 3 characters are kept. Spaces inside the token stay.
  return line.substr(first, last - first + 1);
}

// The returned function shares ownership of the transport, keeping it alive as long as the
// function exists, and reads fresh figures at each call.
std::function<TransportFigures()> transportFigures(
    std::shared_ptr<transport::http::HttpTransport> transport) {
  return [transport = std::move(transport)] {
    const auto s = transport->stats();
    TransportFigures f;
    // Counts attempts, failed ones included: 7 delivered and 2 failed give 9.
    f.sentRemote = s.delivered + s.failed;
    f.sentByStatus = {{"200", s.delivered}, {"failed", s.failed}};
    f.receivedByStatus = {{"200", s.requestsAccepted}, {"rejected", s.requestsRejected}};
    f.gauges = {s.connectionsIn, s.connectionsOut, s.queuedMessages, s.queuedBytes};
    return f;
  };
}

Console::Console(runtime::Platform& platform, ConsoleOptions options) {
  AdminServerOptions server;
  try {
    const auto where = transport::http::parseHostPort(options.listen);
    server.host = where.host;
    server.port = where.port;
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(fmt::format("--admin: {}", e.what()));
  }
  if (!options.tokenFile.empty()) server.token = readTokenFile(options.tokenFile);
  inspector_ = std::make_unique<RuntimeInspector>(platform, std::move(options.inspector));
  server_ = std::make_unique<AdminServer>(*inspector_, std::move(server));
  // Binding comes before the agent is added, so a listener that cannot open throws while the
  // platform still has no "console" agent.
  server_->bind();
  platform.addAgent("console", std::make_unique<ConsoleAgent>());
}

// Stops the server before the members go, as it holds a reference to the inspector.
Console::~Console() { stop(); }

void Console::start() { server_->start(); }
void Console::stop() {
  if (server_) server_->stop();
}
std::string Console::url() const { return server_->url(); }

}  // namespace vemo::admin
