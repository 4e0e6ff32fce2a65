// Which incoming connections a listener keeps, so that no one peer can take
// every slot: at most `maxConnections` in all and `maxPerPeer` from one peer
// address. A newcomer past either bound takes the place of the connection
// that has been idle longest (from its own address when that address is at
// its bound); it is turned away only when none of those is idle. When the
// listener is crowded (three quarters of `maxConnections` open), idle
// connections get the shorter `crowdedIdleMillis`, and each newcomer closes
// those already idle that long.
//
// A connection is idle while it waits for a request, busy while a request
// arrives or its answer is written. Times are milliseconds of one steady
// clock, passed in, so tests run on a manual one.
//
// Not thread-safe: one listener, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo::transport::http {

class Admission {
 public:
  struct Limits {
    std::size_t maxConnections = 512;
    // From one peer address; 0: no bound of its own.
    std::size_t maxPerPeer = 64;
    std::int64_t idleMillis = 30000;
    std::int64_t crowdedIdleMillis = 3000;
  };

  using Id = std::uint64_t;

  struct Verdict {
    bool admitted = false;
    std::string refusal;    // why not, when not admitted
    std::vector<Id> close;  // idle connections to close now, to make room
  };

  explicit Admission(Limits limits) : limits_(limits) {}

  // A connection `id` from `peer` (its address, without port) has arrived;
  // if admitted, it counts from now on, idle.
  Verdict admit(Id id, std::string peer, std::int64_t nowMillis);
  // The connection waits for a request (again).
  void idle(Id id, std::int64_t nowMillis);
  // A request is arriving on it, or its answer is being written.
  void busy(Id id);
  // It is closed; unknown ids are ignored.
  void release(Id id);

  // How long a connection that falls idle now may stay idle.
  std::int64_t idleTimeoutMillis() const noexcept;
  bool crowded() const noexcept;
  std::size_t open() const noexcept { return connections_.size(); }
  std::size_t openFrom(std::string_view peer) const;

 private:
  struct Connection {
    std::string peer;
    std::int64_t idleSince = 0;
    bool idle = true;
  };

  // The connection idle longest, from `peer` or (empty) from anyone.
  const Id* longestIdle(std::string_view peer) const;
  void forget(std::map<Id, Connection>::iterator it);

  Limits limits_;
  std::map<Id, Connection> connections_;
  std::set<std::pair<std::int64_t, Id>> idleOrder_;  // (idle since, id)
  std::map<std::string, std::size_t, std::less<>> perPeer_;
};

}  // namespace vemo::transport::http
