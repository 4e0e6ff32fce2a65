// The operations console of a host: the platform identity "console" (an
// agent that takes whatever is sent to it), the Inspector over the
// platform, and the admin listener that serves them.
//
// Thread-safety: construct, `start` and `stop` from the host's
// controlling thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "admin/AdminServer.h"
#include "admin/RuntimeInspector.h"

namespace vemo::transport::http {
class HttpTransport;
}

namespace vemo::admin {

struct ConsoleOptions {
  std::string listen = "127.0.0.1:0";  // HOST:PORT
  std::string tokenFile;               // empty: no token
  RuntimeInspectorOptions inspector;
};

class Console {
 public:
  // Binds the listener at once. Throws std::invalid_argument for a bad
  // address, an unreadable or empty token file, or a non-loopback address
  // without a token; std::runtime_error when it cannot listen.
  Console(runtime::Platform& platform, ConsoleOptions options);
  ~Console();

  void start();
  void stop();
  // "http://HOST:PORT/"
  std::string url() const;

 private:
  std::unique_ptr<RuntimeInspector> inspector_;
  std::unique_ptr<AdminServer> server_;
};

// What the console shows of a transport between hosts.
std::function<TransportFigures()> transportFigures(
    std::shared_ptr<transport::http::HttpTransport> transport);

// The token in `path`: its first line, without surrounding white space.
// Throws std::invalid_argument naming the file when it cannot be read or
// holds no token.
std::string readTokenFile(const std::string& path);

}  // namespace vemo::admin
