// Which incoming connections a listener keeps (see Admission.h).
#include "transport/http/Admission.h"

#include <fmt/format.h>

namespace vemo::transport::http {

std::size_t Admission::crowdedAt() const noexcept {
  // Three quarters of the limit, rounded up: 75 for 100. Below 4 the division gives 0, so only a
  // full listener is crowded.
  return limits_.maxConnections - limits_.maxConnections / 4;
}

bool Admission::crowded() const noexcept { return connections_.size() >= crowdedAt(); }

std::int64_t Admission::idleTimeoutMillis() const noexcept {
  // The minimum ensures that crowding never lengthens the timeout, even if the crowded limit is
  // set higher.
  return crowded() ? std::min(limits_.crowdedIdleMillis, limits_.idleMillis) : limits_.idleMillis;
}

std::size_t Admission::openFrom(std::string_view peer) const {
  const auto it = perPeer_.find(peer);
  return it == perPeer_.end() ? 0 : it->second;
}

const Admission::Id* Admission::longestIdle(std::string_view peer) const {
  // The set is ordered by the time idling began, so the first match has idled longest. An empty
  // `peer` matches every connection. The result points into the set and is valid only until that
  // entry is erased.
  for (const auto& key : idleOrder_) {
    const Id& id = std::get<2>(key);
    if (peer.empty() || connections_.at(id).peer == peer) return &id;
  }
  return nullptr;
}

Admission::Verdict Admission::admit(std::string_view peer, std::int64_t nowMillis) {
  Verdict verdict;
  const auto makeRoom = [&](std::string_view from) {
    const Id* victim = longestIdle(from);
    if (victim == nullptr) return false;
    // Copied because release() erases the entry that `victim` points into.
    const Id chosen = *victim;
    verdict.close.push_back(chosen);
    release(chosen);
    return true;
  };
  // The peer's own limit comes first: room made here, by closing one of its idle connections, also
  // lowers the total checked next. A maxPerPeer of 0 means no limit.
  if (limits_.maxPerPeer > 0 && openFrom(peer) >= limits_.maxPerPeer && !makeRoom(peer)) {
    verdict.refusal = fmt::format("{} connections from {} are open and busy (at most {} per peer)",
                                  openFrom(peer), peer, limits_.maxPerPeer);
    return verdict;
  }
  if (connections_.size() >= limits_.maxConnections && !makeRoom({})) {
    verdict.refusal = fmt::format("{} connections are open and busy", connections_.size());
    return verdict;
  }
  verdict.admitted = true;
  // The newcomer is not recorded until add(), hence the + 1: with a limit of 100, the 75th
  // connection triggers the sweep.
  if (connections_.size() + 1 >= crowdedAt()) {
    // Crowded with the newcomer: what has idled for the shorter timeout
    // already goes now.
    const std::int64_t cutoff = nowMillis - limits_.crowdedIdleMillis;
    // Oldest come first, so the loop can stop at the first that is recent enough. Each release()
    // removes the front entry, which moves the loop on.
    while (!idleOrder_.empty() && std::get<0>(*idleOrder_.begin()) <= cutoff) {
      const Id stale = std::get<2>(*idleOrder_.begin());
      verdict.close.push_back(stale);
      release(stale);
    }
  }
  return verdict;
}

void Admission::add(Id id, std::string peer, std::int64_t nowMillis) {
  // Has to precede the count below, or a repeated id would raise its peer's count with no
  // connection to lower it again.
  if (connections_.count(id) != 0) return;
  ++perPeer_[peer];
  auto& c = connections_.emplace(id, Connection{std::move(peer)}).first->second;
  markIdle(id, c, nowMillis);
}

void Admission::markIdle(Id id, Connection& c, std::int64_t nowMillis) {
  c.idle = true;
  c.idleSince = nowMillis;
  // The turn orders connections that went idle in the same millisecond. Time and turn are kept in
  // the connection because they are needed to find its entry in idleOrder_ again.
  c.turn = ++turns_;
  idleOrder_.emplace(c.idleSince, c.turn, id);
}

void Admission::idle(Id id, std::int64_t nowMillis) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // The old entry must go before markIdle overwrites the time and turn that locate it.
  if (it->second.idle) idleOrder_.erase({it->second.idleSince, it->second.turn, id});
  markIdle(id, it->second, nowMillis);
}

void Admission::busy(Id id) {
  const auto it = connections_.find(id);
  if (it == connections_.end() || !it->second.idle) return;
  // Out of this set, a busy connection can be neither chosen to make room nor swept as stale.
  idleOrder_.erase({it->second.idleSince, it->second.turn, id});
  it->second.idle = false;
}

void Admission::release(Id id) {
  const auto it = connections_.find(id);
  // An unknown id is ignored, so releasing a connection that admit() has already dropped does no
  // harm.
  if (it != connections_.end()) forget(it);
}

void Admission::forget(std::map<Id, Connection>::iterator it) {
  if (it->second.idle) idleOrder_.erase({it->second.idleSince, it->second.turn, it->first});
  const auto peer = perPeer_.find(it->second.peer);
  // Peers with nothing open are removed, so the map does not grow with every peer ever seen.
  if (peer != perPeer_.end() && --peer->second == 0) perPeer_.erase(peer);
  connections_.erase(it);
}

}  // namespace vemo::transport::http
