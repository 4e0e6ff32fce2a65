// The receiving side of one incoming HTTP connection, without its socket:
// it takes the bytes a peer sends, delivers the messages they carry to this
// platform's agents, and writes the answers to send back. The transport
// feeds it from its I/O thread; tests and the fuzzer feed it directly.
//
// What it accepts: `POST <path>` (or the absolute form
// `POST http://host:port<path>`) with a multipart/mixed body of an XML
// envelope and an ACL message in the string representation. It answers
// 200 once the message is taken (a receiver that is unknown here, or whose
// queue is full, gets its sender a failure message instead), 400 for a
// malformed request or a sender that claims to be of this platform, 404
// for another path, 405 for another method, 415 for another media type,
// 408 when the request did not arrive in time, 413 and 431 past the size
// limits. Each answer's body is one short line saying why (none for HEAD).
//
// Every request gets exactly one final answer, and the answers depend only
// on the bytes, not on how they were split into reads. After an answer
// that closes the connection nothing more is read or answered.
//
// Not thread-safe: one connection, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vemo/export.h"

namespace vemo::runtime {
class TransportHost;
}

namespace vemo::transport::http {

struct ServerLimits {
  std::size_t maxHeaderBytes = 8 * 1024;
  std::size_t maxBodyBytes = std::size_t{1} << 20;
  // Receivers one message may name.
  std::size_t maxReceivers = 64;
  // The request path messages are posted to.
  std::string path = "/acc";
  // Seconds since 1970 (UTC) for the answers' Date header; the system's
  // clock when empty.
  std::function<std::int64_t()> unixSeconds;
};

// One request's outcome, for the connection's owner to log and count.
struct RequestOutcome {
  unsigned status = 0;
  std::string reason;   // empty for 200
  bool repeat = false;  // a message taken before: answered 200, not delivered again
};

// A Date header's value for a time in seconds since 1970 (UTC):
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::int64_t unixSeconds);
class RepeatFilter;

class VEMO_EXPORT ServerConnection {
 public:
  // `peer` names the remote end in messages ("127.0.0.1:50312");
  // `onOutcome`, when given, hears of every answered request; `repeats`,
  // when given, tells messages taken before (by their envelope's last
  // received stamp) from new ones.
  ServerConnection(runtime::TransportHost& platform, const ServerLimits& limits, std::string peer,
                   std::function<void(const RequestOutcome&)> onOutcome = {},
                   RepeatFilter* repeats = nullptr);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Takes bytes received from the peer and appends the answers to `out`.
  // Once the connection is to be closed, further input is ignored. The
  // messages taken are handed to the platform before it returns, unless
  // `deliverNow` is false: then they wait for `deliverTaken`, which the
  // caller calls before it sends `out`.
  void receive(std::string_view bytes, std::string& out, bool deliverNow = true);
  // Whether messages taken wait to be handed to the platform.
  bool hasTaken() const noexcept;
  // Hands them to the platform, in the order they came.
  void deliverTaken();
  // The request under way did not arrive in time: appends a 408 answer and
  // marks the connection for closing.
  void timedOut(std::string& out);

  // Whether the connection should be closed once `out` has been sent.
  bool closing() const noexcept;
  // Whether part of a request has arrived but not all of it.
  bool midRequest() const noexcept;
  // Requests answered so far on this connection.
  std::uint64_t answered() const noexcept;
  const std::string& peer() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vemo::transport::http
