// Which incoming connections a listener keeps (see Admission.h).
#include "transport/http/Admission.h"

#include <fmt/format.h>

namespace vemo::transport::http {

// The quarter is rounded down, so the threshold rounds up: 512 gives 384, 5 gives 4, and a limit
// below 4 is crowded only when full.
std::size_t Admission::crowdedAt() const noexcept {
  return limits_.maxConnections - limits_.maxConnections / 4;
}

bool Admission::crowded() const noexcept { return connections_.size() >= crowdedAt(); }

std::int64_t Admission::idleTimeoutMillis() const noexcept {
  // The minimum keeps crowding from lengthening the timeout when idleMillis is set below
  // crowdedIdleMillis.
  return crowded() ? std::min(limits_.crowdedIdleMillis, limits_.idleMillis) : limits_.idleMillis;
}

std::size_t Admission::openFrom(std::string_view peer) const {
  const auto it = perPeer_.find(peer);
  return it == perPeer_.end() ? 0 : it->second;
}

const Admission::Id* Admission::longestIdle(std::string_view peer) const {
  for (const Connection* c = oldestIdle_; c != nullptr; c = c->newer) {
    if (peer.empty() || c->peer == peer) return &c->id;
  }
  return nullptr;
}

Admission::Verdict Admission::admit(std::string_view peer, std::int64_t nowMillis) {
  Verdict verdict;
  const auto makeRoom = [&](std::string_view from) {
    const Id* victim = longestIdle(from);
    if (victim == nullptr) return false;
    // The id is copied because victim points into the map entry that release erases.
    const Id chosen = *victim;
    verdict.close.push_back(chosen);
    release(chosen);
    return true;
  };
  // The peer's own bound comes first: a connection closed here also lowers the total that the next
  // check reads.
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
  // The newcomer is not in connections_ until add is called, hence the + 1: with a limit of 512
  // this starts at 383 open.
  if (connections_.size() + 1 >= crowdedAt()) {
    // Crowded with the newcomer: what has idled for the shorter timeout
    // already goes now.
    const std::int64_t cutoff = nowMillis - limits_.crowdedIdleMillis;
    // The list is ordered by idleSince, so the first entry past the cutoff ends the sweep. At
    // 10000 with 3000 allowed, one idle since 7000 goes and one since 7001 stays.
    while (oldestIdle_ != nullptr && oldestIdle_->idleSince <= cutoff) {
      const Id stale = oldestIdle_->id;
      verdict.close.push_back(stale);
      release(stale);
    }
  }
  return verdict;
}

void Admission::add(Id id, std::string peer, std::int64_t nowMillis) {
  // A repeated id must not raise the peer's count, since forget lowers it once per entry.
  if (connections_.count(id) != 0) return;
  ++perPeer_[peer];
  auto& c = connections_.emplace(id, Connection{id, std::move(peer)}).first->second;
  markIdle(c, nowMillis);
}

void Admission::markIdle(Connection& c, std::int64_t nowMillis) {
  // Unlinking first moves an already idle connection to its new place instead of linking it twice.
  if (c.idle) unlinkIdle(c);
  c.idle = true;
  c.idleSince = nowMillis;
  // It goes after every connection idle since then or earlier: at the end
  // of the list, as the listener's clock does not go back.
  Connection* older = newestIdle_;
  while (older != nullptr && older->idleSince > nowMillis) older = older->older;
  c.older = older;
  c.newer = older != nullptr ? older->newer : oldestIdle_;
  (older != nullptr ? older->newer : oldestIdle_) = &c;
  (c.newer != nullptr ? c.newer->older : newestIdle_) = &c;
}

void Admission::unlinkIdle(Connection& c) noexcept {
  (c.older != nullptr ? c.older->newer : oldestIdle_) = c.newer;
  (c.newer != nullptr ? c.newer->older : newestIdle_) = c.older;
  c.older = nullptr;
  c.newer = nullptr;
  c.idle = false;
}

void Admission::idle(Id id, std::int64_t nowMillis) {
  const auto it = connections_.find(id);
  if (it != connections_.end()) markIdle(it->second, nowMillis);
}

void Admission::busy(Id id) {
  const auto it = connections_.find(id);
  // Unlinking a connection that is not in the list would find both its links null and clear the
  // list's two ends, losing every idle entry.
  if (it != connections_.end() && it->second.idle) unlinkIdle(it->second);
}

void Admission::release(Id id) {
  const auto it = connections_.find(id);
  if (it != connections_.end()) forget(it);
}

void Admission::forget(std::map<Id, Connection>::iterator it) {
  // The neighbours and list ends must let go of the entry before erase destroys it.
  if (it->second.idle) unlinkIdle(it->second);
  const auto peer = perPeer_.find(it->second.peer);
  // Dropping a count at zero keeps perPeer_ to peers with open connections.
  if (peer != perPeer_.end() && --peer->second == 0) perPeer_.erase(peer);
  connections_.erase(it);
}

}  // namespace vemo::transport::http
