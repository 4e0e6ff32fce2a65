// A look inside a running platform, for operators: its agents in name
// order, page by page; one agent's figures and its behaviours' state;
// removing an agent while the others run; delivery counters and worker
// progress; and a tap on the messages of chosen agents.
//
// Costs: nothing is kept for listing until `prepare` (or the first `agents`
// call) builds a sorted index of the names once, by one walk over the
// directory: some 15 bytes a name, kept up to date by agents added later
// (a small side index). The tap costs unwatched agents one flag test per
// message.
//
// Threading: every member may be called from any thread, while the
// platform runs. `setObserver` before the platform starts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vemo/core/AID.h"
#include "vemo/export.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::runtime {

class Platform;

struct AgentFigures {
  std::string name;
  std::string className;  // the C++ class, "Ns.Class"
  std::string state;      // "added", "starting", "running"
  unsigned shard = 0;
  std::uint64_t queue = 0;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

struct BehaviourFigures {
  std::string kind;                       // Behaviour::getBehaviourName()
  std::string state;                      // "running", "waiting-time", "waiting-message"
  std::optional<std::int64_t> dueMillis;  // clock reading, when waiting for time
};

struct AgentInspection {
  AgentFigures figures;
  std::vector<std::string> args;
  std::vector<BehaviourFigures> behaviours;
  bool behavioursKnown = true;  // false when the agent's worker did not answer in time
};

// Why messages failed back, counted.
enum class FailureKind : std::uint8_t {
  NoSuchAgent,
  QueueFull,
  Unreachable,
  UnknownPlatform,
  NoReceiver,
  Other
};
inline constexpr std::size_t kFailureKinds = 6;
VEMO_EXPORT std::string_view failureLabel(FailureKind k) noexcept;  // "no_such_agent", ...
VEMO_EXPORT FailureKind classifyFailure(std::string_view reason) noexcept;

struct DeliveryFigures {
  std::uint64_t received = 0;  // messages taken from their queue by local agents
  std::array<std::uint64_t, kFailureKinds> failed{};
  std::uint64_t mailboxSum = 0;  // with `queues` only
  std::uint64_t mailboxMax = 0;
  std::uint64_t agents = 0;
  std::uint64_t agentsStarting = 0;  // added, setup() not yet returned
};

struct WorkerFigures {
  unsigned index = 0;
  bool busy = false;                 // in a round of work now
  std::int64_t busySinceMillis = 0;  // clock reading when that round began
};

enum class MessageOutcome : std::uint8_t { Delivered, Failed, SentRemote };

// Hears of the watched agents' messages, on the thread that delivers them:
// it must be quick and must not send.
class VEMO_EXPORT MessageObserver {
 public:
  virtual ~MessageObserver();
  // `receiver` names the receiver this outcome is about (its local name
  // when it is on this platform); `reason` says why a failed message failed.
  virtual void observe(const lang::acl::ACLMessage& msg, std::string_view receiver,
                       MessageOutcome outcome, std::string_view reason) = 0;
  // Whether it would keep a message now; when not, the message is not
  // copied, and `skipped` is called instead of `observe`.
  virtual bool accepting() const noexcept { return true; }
  virtual void skipped() noexcept {}
};

class VEMO_EXPORT Inspection {
 public:
  explicit Inspection(Platform& platform);
  ~Inspection();
  Inspection(const Inspection&) = delete;
  Inspection& operator=(const Inspection&) = delete;

  // Agents whose names start with `prefix` and sort after `after`, at most
  // `limit`; `next` is set to the name the following page starts with.
  std::vector<AgentFigures> agents(std::string_view prefix, std::string_view after,
                                   std::size_t limit, std::optional<std::string>& next);
  // nullopt for an unknown agent. The behaviours are read on the agent's
  // worker, which is given `waitMillis` to answer.
  std::optional<AgentInspection> agent(std::string_view name, std::int64_t waitMillis = 1000);
  bool exists(std::string_view name) const;
  // Stops and removes the agent; its queued mail, and mail that comes
  // later, fails back to the senders. False for an unknown agent.
  bool remove(std::string_view name, std::string_view why);

  // Counters; with `queues`, also the queue lengths, which takes a walk
  // over every agent (about a second at a million).
  DeliveryFigures delivery(bool queues) const;
  // Builds the name index now, unless it is built (`agents` does it on
  // first use otherwise). Calls on two threads at once both walk the
  // directory; the first walk to end is kept.
  void prepare();
  // Whether the index is built.
  bool prepared() const noexcept;
  std::vector<WorkerFigures> workers() const;

  void setObserver(std::shared_ptr<MessageObserver> observer);
  // The agents whose messages the observer hears of (all of them with
  // `all`); an empty set and no `all` turn the tap off.
  void watch(const std::unordered_set<std::string>& names, bool all);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vemo::runtime
