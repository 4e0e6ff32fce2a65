// One incoming connection over a real socket: moves bytes between the
// socket and its ServerConnection, and enforces the idle and read
// timeouts. After the last answer it lingers a moment, reading and
// dropping what the peer still sends, so that closing does not reset the
// connection before the peer has read the answer.
//
// Not thread-safe: lives on the transport's I/O thread.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "transport/http/Beast.h"
#include "transport/http/Deadline.h"
#include "transport/http/ServerConnection.h"

namespace vemo::transport::http {

class Listener;

class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  ServerSession(Listener& listener, tcp::socket socket, std::string peer);

  void start();
  void close();
  // For the listener, once the round of reads that took this session's
  // messages is over: hands them to the platform, and then carries on
  // (writes the answers, reads on, or closes).
  void deliverTaken() { connection_.deliverTaken(); }
  // `inRound`: the listener calls `readOn` once every session of the round
  // has written its answers, so that the next requests are looked for after
  // all of those are sent, not one connection at a time.
  void afterReceive(bool inRound = false);
  void readOn();

 private:
  void restartTimer(bool midRequest);
  void setDeadline(SteadyTime t);
  // Tell the listener's admission; busy_ spares it a look-up when the
  // session is busy already.
  void markBusy();
  void markIdle();
  void read();
  void onRead(const error_code& ec, std::size_t n);
  void write(bool inRound);
  void onWritten(const error_code& ec);
  void linger();
  void discard();
  std::size_t lingerLimit() const;
  void expire();

  Listener& listener_;
  tcp::socket socket_;
  Deadline deadline_;
  std::string peer_;
  ServerConnection connection_;
  std::array<char, 32 * 1024> buffer_{};
  std::string out_;
  SteadyTime readDue_{};
  std::size_t discarded_ = 0;
  bool reading_ = false;
  bool busy_ = false;  // in the admission's eyes
  bool writing_ = false;
  bool written_ = false;  // the answers went out at once in this round: readOn goes on
  bool lingering_ = false;
  bool expired_ = false;
  bool closed_ = false;
};

}  // namespace vemo::transport::http
