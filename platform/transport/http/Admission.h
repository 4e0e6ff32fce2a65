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
#include <string>
#include <string_view>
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
  // Its idle list points into itself.
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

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
  // An idle connection is linked into the idle list, which runs from the
  // one idle longest to the newest (among those idle since the same
  // millisecond, the one that fell idle first comes first). The links
  // point into connections_, whose entries stay where they are; falling
  // idle and busy again, as every request does, allocates nothing.
  struct Connection {
    Id id = 0;
    std::string peer;
    std::int64_t idleSince = 0;
    bool idle = false;
    Connection* older = nullptr;  // in the idle list
    Connection* newer = nullptr;
  };

  std::size_t crowdedAt() const noexcept;
  // The connection idle longest, from `peer` or (empty) from anyone.
  const Id* longestIdle(std::string_view peer) const;
  void forget(std::map<Id, Connection>::iterator it);
  void markIdle(Connection& c, std::int64_t nowMillis);
  void unlinkIdle(Connection& c) noexcept;

  Limits limits_;
  std::map<Id, Connection> connections_;
  Connection* oldestIdle_ = nullptr;
  Connection* newestIdle_ = nullptr;
  std::map<std::string, std::size_t, std::less<>> perPeer_;
};

}  // namespace vemo::transport::http
