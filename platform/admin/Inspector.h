// What the operations console may ask of a running platform: figures,
// agents page by page, one agent's detail, starting, removing and writing
// to agents, the message tap, metrics and worker progress. The admin API is
// written against this interface only; the runtime implements it, and the
// unit tests use a fake.
//
// Threading: every member may be called from any thread (the admin server
// calls them from its I/O thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::admin {

class MessageTap;

// What the transport between hosts has open and waiting now.
struct TransportGauges {
  std::uint64_t connectionsIn = 0;   // incoming HTTP connections open
  std::uint64_t connectionsOut = 0;  // outgoing, open or coming up
  std::uint64_t queuedMessages = 0;  // for other hosts, not yet answered or failed back
  std::uint64_t queuedBytes = 0;     // their encoded size
};

struct PlatformInfo {
  std::string name;
  std::vector<std::string> addresses;
  std::string version;
  std::int64_t uptimeMillis = 0;
  unsigned threads = 0;
  std::uint64_t agents = 0;
  std::uint64_t delivered = 0;                  // messages put in a local agent's queue
  std::map<std::string, std::uint64_t> failed;  // by reason label
  std::uint64_t sentRemote = 0;                 // handed to the transport
  std::optional<TransportGauges> transport;     // when the transport reports them
  std::uint64_t residentBytes = 0;
  double cpuSeconds = 0;
};

struct AgentSummary {
  std::string name;
  std::string className;
  std::string state;  // "starting", "running", "removed"
  unsigned shard = 0;
  std::uint64_t queue = 0;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

struct BehaviourInfo {
  std::string kind;                       // the behaviour's name
  std::string state;                      // "running", "waiting-time", "waiting-message"
  std::optional<std::int64_t> dueMillis;  // clock reading it waits for, when waiting for time
};

struct AgentDetail {
  AgentSummary summary;
  std::vector<std::string> args;
  std::vector<BehaviourInfo> behaviours;
};

struct AgentPage {
  std::vector<AgentSummary> agents;  // in name order
  std::optional<std::string> next;   // the first name of the following page
};

enum class StartOutcome : std::uint8_t { Started, NameInUse, UnknownClass, Invalid };
struct StartResult {
  StartOutcome outcome = StartOutcome::Started;
  std::string message;  // why it was refused
};

struct ConsoleMessage {
  std::string performative;  // lower-case name, e.g. "inform"
  std::string content;
  std::string conversationId;
};

// Figures for the Prometheus exposition. Counters only grow.
struct MetricsSnapshot {
  std::map<std::string, std::uint64_t> agentsByState;
  std::uint64_t delivered = 0;
  std::map<std::string, std::uint64_t> failedByReason;
  // Messages sent to other hosts by outcome ("200": taken, "failed"), and
  // requests taken from them by answer ("200", "rejected").
  std::map<std::string, std::uint64_t> httpSentByStatus;
  std::map<std::string, std::uint64_t> httpReceivedByStatus;
  std::uint64_t mailboxSum = 0;
  std::uint64_t mailboxMax = 0;
  std::uint64_t behaviourRuns = 0;
  // Lateness of timed behaviour runs: counts per whole millisecond late
  // (index = ms; the last entry is "more"), and their sum in ms.
  std::vector<std::uint64_t> latenessMillis;
  std::uint64_t latenessSumMillis = 0;
  // Written only when the transport reports them.
  std::optional<TransportGauges> transport;
  std::uint64_t residentBytes = 0;
  double cpuSeconds = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};

struct WorkerProgress {
  unsigned index = 0;
  bool busy = false;                 // running an agent's step now
  std::int64_t busySinceMillis = 0;  // clock reading when that step began
};

class Inspector {
 public:
  virtual ~Inspector() = default;

  virtual std::int64_t nowMillis() const = 0;
  virtual PlatformInfo platform() const = 0;
  // Agents whose names start with `prefix`, after the name `after` (empty:
  // from the first), at most `limit` of them.
  virtual AgentPage agents(std::string_view prefix, std::string_view after,
                           std::size_t limit) const = 0;
  virtual std::optional<AgentDetail> agent(std::string_view name) const = 0;
  virtual std::vector<std::string> agentClasses() const = 0;
  virtual StartResult startAgent(const std::string& name, const std::string& className,
                                 const std::vector<std::string>& args) = 0;
  // False for an unknown agent.
  virtual bool removeAgent(std::string_view name) = 0;
  // Sends `msg` to the local agent `name` from the platform identity
  // "console". False for an unknown agent.
  virtual bool sendMessage(std::string_view name, const ConsoleMessage& msg) = 0;
  virtual MessageTap& tap() = 0;
  virtual MetricsSnapshot metrics() const = 0;
  virtual std::vector<WorkerProgress> workers() const = 0;
  // Called once, on the first request: a chance to get ready for the rest.
  virtual void prepare() {}
};

}  // namespace vemo::admin
