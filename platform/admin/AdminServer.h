// The admin listener: the console's page, its API, /metrics and /health,
// on a socket of its own (apart from the message transport), served by one
// I/O thread with Boost.Beast. Every request passes the access checks of
// Access.h first; message streams (GET /api/messages) are Server-Sent
// Events fed from the Inspector's message tap every `streamIntervalMillis`.
//
// Thread-safety: `bind`, `start` and `stop` from one controlling thread;
// the accessors from any thread once `bind` has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "admin/Api.h"
#include "admin/Inspector.h"

namespace vemo::admin {

struct AdminServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free one
  // Every request must carry it; needed when `host` is not loopback.
  std::string token;
  std::size_t maxHeaderBytes = 8 * 1024;
  std::size_t maxBodyBytes = 64 * 1024;
  std::size_t maxConnections = 64;
  std::int64_t idleTimeoutMillis = 30000;
  std::int64_t streamIntervalMillis = 100;
  std::int64_t streamKeepAliveMillis = 15000;
};

class AdminServer {
 public:
  AdminServer(Inspector& inspector, AdminServerOptions options, ApiOptions api = {});
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Opens the listening socket. Throws std::runtime_error naming the
  // address when it cannot, std::invalid_argument for a non-loopback
  // address without a token.
  void bind();
  // Starts the I/O thread (binding first if needed).
  void start();
  // Closes the listener and every connection, and joins the thread.
  void stop();

  // "HOST:PORT" of the listener, and the console's address "http://HOST:PORT/".
  std::string address() const;
  std::string url() const;

  struct Impl;  // the source's own

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::admin
