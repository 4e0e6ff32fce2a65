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
#include <tuple>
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

  // A connection from `peer` (its address, without port) has arrived: may
  // it stay, and which idle ones close to make room? Those are forgotten
  // at once.
  Verdict admit(std::string_view peer, std::int64_t nowMillis);
  // An admitted connection counts from now on, idle.
  void add(Id id, std::string peer, std::int64_t nowMillis);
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
    std::uint64_t turn = 0;  // orders connections that fell idle in the same millisecond
    bool idle = true;
  };
  using IdleKey = std::tuple<std::int64_t, std::uint64_t, Id>;  // (idle since, turn, id)

  std::size_t crowdedAt() const noexcept;
  // The connection idle longest, from `peer` or (empty) from anyone.
  const Id* longestIdle(std::string_view peer) const;
  void forget(std::map<Id, Connection>::iterator it);
  void markIdle(Id id, Connection& c, std::int64_t nowMillis);

  Limits limits_;
  std::map<Id, Connection> connections_;
  std::set<IdleKey> idleOrder_;  // longest idle first
  std::uint64_t turns_ = 0;
  std::map<std::string, std::size_t, std::less<>> perPeer_;
};

}  // namespace vemo::transport::http
