// The console's Inspector over a running platform.
#include "admin/RuntimeInspector.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <any>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vemo/core/AgentClass.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::admin {
namespace {

using lang::acl::ACLMessage;

// The runtime's tap, turned into the console's message events.
class TapBridge final : public runtime::MessageObserver {
 public:
  explicit TapBridge(MessageTap& tap) : tap_(tap) {}
  void observe(const ACLMessage& msg, std::string_view receiver, runtime::MessageOutcome outcome,
               std::string_view reason) override {
    MessageEvent e;
    // Wall-clock time, read when the event is built; nowMillis() reads the platform's clock
    // instead, so the two need not agree.
    e.timeMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    e.sender = endName(msg.getSender().getName(), msg.getSender().getLocalName(),
                       msg.getSender().getPlatformName());
    e.receivers.emplace_back(receiver);
    e.performative = std::string(ACLMessage::performativeName(msg.getPerformative()));
    e.setContent(msg.getContent());
    e.conversationId = msg.getConversationId();
    // A message handed to another host counts as delivered here, but still carries a reason that
    // says where it went.
    e.delivered = outcome != runtime::MessageOutcome::Failed;
    if (outcome == runtime::MessageOutcome::SentRemote) e.reason = "sent to another host";
    if (!e.delivered) e.reason = std::string(reason);
    tap_.publish(e);
  }
  bool accepting() const noexcept override { return tap_.accepting(); }
  void skipped() noexcept override { tap_.skip(); }
  // Must be set before the bridge is given out as observer, since endName reads it without a lock.
  std::string platformName;

 private:
  // Local agents by their local name, others in full.
  std::string endName(std::string_view full, std::string_view local, std::string_view platform) {
    // An empty platform name counts as local. With platformName "p1", an agent a of p1 is shown as
    // "a", and one of p2 by its full name.
    return platform.empty() || platform == platformName ? std::string(local) : std::string(full);
  }
  MessageTap& tap_;
};

}  // namespace

// Each figure is read on its own, so a source that cannot be read leaves only its own figure at
// zero.
ProcessFigures processFigures() {
  ProcessFigures p;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  // statm counts in pages, and the resident size is its second number; size is read only to get
  // past the first. 5000 pages of 4096 bytes make 20480000 bytes.
  if (statm >> size >> resident && page > 0) {
    p.residentBytes = resident * static_cast<std::uint64_t>(page);
  }
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    // User and system time together: 1 s 700000 us plus 0 s 600000 us gives 1 + 1.3 = 2.3 s.
    p.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  // Start: field 22 of /proc/self/stat (ticks since boot) plus the boot time.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
  // can be counted reliably only after the last one. An unreadable file leaves the string empty
  // and close at npos.
  const auto close = stat.rfind(')');
  std::ifstream procStat("/proc/stat");
  std::uint64_t boot = 0;
  for (std::string line; std::getline(procStat, line);) {
    // rfind with position 0 is a starts-with test; the rest of the line is the boot time in
    // seconds since the Unix epoch.
    if (line.rfind("btime ", 0) == 0) boot = std::stoull(line.substr(6));
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (close != std::string::npos && boot != 0 && ticks > 0) {
    // Skips the closing parenthesis and the space after it, so the first field read is number 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Fields after the command start at 3 (state); the start time is 22.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
      if (i == 22) {
        // A boot time of 1000000 and 250 ticks at 100 per second give 1000002.5.
        p.startTimeSeconds = static_cast<double>(boot) +
                             static_cast<double>(std::stoull(field)) / static_cast<double>(ticks);
      }
    }
  }
  return p;
}

RuntimeInspector::RuntimeInspector(runtime::Platform& platform, RuntimeInspectorOptions options)
    : platform_(platform),
      options_(std::move(options)),
      inspection_(platform),
      tap_(options_.streamBuffer, options_.maxStreams) {
  // The order matters: the bridge gets its platform name before it becomes the observer, and the
  // index thread starts last because it uses inspection_.
  auto bridge = std::make_shared<TapBridge>(tap_);
  bridge->platformName = platform.getName();
  inspection_.setObserver(std::move(bridge));
  // The tap calls this at once with its current set and again on each change, so inspection_
  // follows it from the start. The lambda holds this, which is why the destructor clears it.
  tap_.onWatchChange([this](const WatchSet& w) {
    inspection_.watch({w.agents.begin(), w.agents.end()}, w.all);
  });
  // The name index takes a walk over every agent (half a second of one
  // core at a million), so that the first listing is as quick as the
  // others: built now, while the agents start, on a thread that runs only
  // when a core would otherwise be idle, so that it slows neither the
  // start nor the agents.
  indexer_ = std::thread([this] {
    // SCHED_IDLE requires a static priority of 0, which the zeroed struct gives. If the call
    // fails, the index is still built, at the thread's ordinary priority.
    const sched_param idle{};
    ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &idle);
    inspection_.prepare();
    // The walk's scratch space (as much again as the index) goes back to
    // the system rather than staying in the heap.
    ::malloc_trim(0);
  });
}

RuntimeInspector::~RuntimeInspector() {
  // Clearing the callback first ensures that no watch change reaches inspection_ through this
  // object during destruction.
  tap_.onWatchChange({});
  // The thread works on inspection_, so it must end before the members go; destroying a joinable
  // std::thread would also terminate the process. This can wait for the whole index walk.
  if (indexer_.joinable()) indexer_.join();
}

std::int64_t RuntimeInspector::nowMillis() const { return platform_.clock().nowMillis(); }

PlatformInfo RuntimeInspector::platform() const {
  PlatformInfo p;
  p.name = platform_.getName();
  p.addresses = platform_.getAddresses();
  p.version = options_.version;
  // Counted on the steady clock, so clock adjustments do not disturb it, and from the creation of
  // this inspector rather than the start of the process.
  p.uptimeMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started_)
                       .count();
  p.threads = platform_.options().threads;
  const runtime::DeliveryFigures d = inspection_.delivery(false);
  p.agents = d.agents;
  p.delivered = d.received;
  // Only reasons that have occurred are listed, whereas metrics() keeps the zeros too.
  for (std::size_t i = 0; i < runtime::kFailureKinds; ++i) {
    if (d.failed[i] != 0) {
      p.failed[std::string(runtime::failureLabel(static_cast<runtime::FailureKind>(i)))] =
          d.failed[i];
    }
  }
  // An empty function means no transport; sentRemote then stays 0 and the gauges stay unset.
  if (options_.transport) {
    const TransportFigures t = options_.transport();
    p.sentRemote = t.sentRemote;
    p.transport = t.gauges;
  }
  const ProcessFigures proc = processFigures();
  p.residentBytes = proc.residentBytes;
  p.cpuSeconds = proc.cpuSeconds;
  return p;
}

AgentPage RuntimeInspector::agents(std::string_view prefix, std::string_view after,
                                   std::size_t limit) const {
  AgentPage page;
  // The call fills page.next as an output argument and returns the agents by way of the loop,
  // which moves their strings into the page.
  for (auto& f : inspection_.agents(prefix, after, limit, page.next)) {
    page.agents.push_back({std::move(f.name), std::move(f.className), std::move(f.state), f.shard,
                           f.queue, f.received, f.sent});
  }
  return page;
}

std::optional<AgentDetail> RuntimeInspector::agent(std::string_view name) const {
  // Passes on the longest wait for the agent's worker, 1000 ms by default, so a caller may be held
  // up that long.
  auto a = inspection_.agent(name, options_.detailWaitMillis);
  if (!a) return std::nullopt;
  AgentDetail d;
  auto& f = a->figures;
  d.summary = {std::move(f.name),
               std::move(f.className),
               std::move(f.state),
               f.shard,
               f.queue,
               f.received,
               f.sent};
  d.args = std::move(a->args);
  for (auto& b : a->behaviours) d.behaviours.push_back({std::move(b.kind), b.state, b.dueMillis});
  // A placeholder entry, so that behaviours which could not be read do not look like an agent that
  // has none.
  if (!a->behavioursKnown) d.behaviours.push_back({"(its worker is busy)", "unknown", {}});
  return d;
}

std::vector<std::string> RuntimeInspector::agentClasses() const {
  return core::AgentClasses::instance().names();
}

StartResult RuntimeInspector::startAgent(const std::string& name, const std::string& className,
                                         const std::vector<std::string>& args) {
  // The class is checked before the name, so a request wrong in both is answered with
  // UnknownClass.
  const core::AgentFactory factory = core::AgentClasses::instance().find(className);
  if (factory == nullptr) {
    return {StartOutcome::UnknownClass, fmt::format("unknown agent class \"{}\"", className)};
  }
  // Answers the common case before an agent object is built. Another thread may still take the
  // name after this check, so the refusal from addAgent is handled below as well.
  if (inspection_.exists(name)) {
    return {StartOutcome::NameInUse, fmt::format("an agent named \"{}\" already exists", name)};
  }
  auto arguments = std::make_shared<core::Arguments>();
  for (const auto& a : args) arguments->emplace_back(a);
  try {
    platform_.addAgent(name, factory(), std::move(arguments));
  } catch (const std::invalid_argument& e) {
    // Tells a taken name from other invalid arguments by the exception's text alone. If that
    // wording changes, such a start is reported as Invalid instead of NameInUse.
    const bool taken = std::string_view(e.what()).find("already exists") != std::string::npos;
    return {taken ? StartOutcome::NameInUse : StartOutcome::Invalid, e.what()};
  } catch (const std::exception& e) {
    return {StartOutcome::Invalid,
            fmt::format("agent {} could not be created: {}", name, e.what())};
  }
  platform_.report(fmt::format("console: started agent {} ({})", name, className));
  // The defaults of StartResult mean Started with no message.
  return {};
}

bool RuntimeInspector::removeAgent(std::string_view name) {
  // This name is the sender identity that sendMessage uses; the refusal looks the same to the
  // caller as an unknown agent.
  if (name == "console") return false;
  const bool removed = inspection_.remove(name, "removed from the console");
  if (removed) platform_.report(fmt::format("console: removed agent {}", name));
  return removed;
}

bool RuntimeInspector::sendMessage(std::string_view name, const ConsoleMessage& msg) {
  // True means the agent existed at this check and the message was handed over, not that it was
  // received: the agent may be removed in between.
  if (!inspection_.exists(name)) return false;
  auto m = std::make_unique<ACLMessage>(ACLMessage::performativeCode(msg.performative));
  core::AID sender("console@" + platform_.getName(), true);
  for (const auto& a : platform_.getAddresses()) sender.addAddresses(a);
  // The sender carries the platform's own addresses along with its full name, so they travel with
  // the message.
  m->setSender(std::move(sender));
  m->addReceiver(core::AID(std::string(name) + "@" + platform_.getName(), true));
  m->setContent(msg.content);
  // An empty id leaves the field unset rather than setting it to an empty string.
  if (!msg.conversationId.empty()) m->setConversationId(msg.conversationId);
  platform_.deliver(std::move(m));
  return true;
}

MetricsSnapshot RuntimeInspector::metrics() const {
  MetricsSnapshot m;
  const runtime::DeliveryFigures d = inspection_.delivery(true);
  // Running is what remains after the starting ones: 10 agents with 3 starting give 7. Both states
  // are present even at zero.
  m.agentsByState = {{"running", d.agents - d.agentsStarting}, {"starting", d.agentsStarting}};
  m.delivered = d.received;
  // Zero counts are kept, so every failure reason has a sample from the first scrape instead of
  // appearing with its first failure.
  for (std::size_t i = 0; i < runtime::kFailureKinds; ++i) {
    m.failedByReason[std::string(runtime::failureLabel(static_cast<runtime::FailureKind>(i)))] =
        d.failed[i];
  }
  if (options_.transport) {
    const TransportFigures t = options_.transport();
    m.httpSentByStatus = t.sentByStatus;
    m.httpReceivedByStatus = t.receivedByStatus;
    m.transport = t.gauges;
  }
  m.mailboxSum = d.mailboxSum;
  m.mailboxMax = d.mailboxMax;
  const runtime::LatenessStats late = platform_.lateness();
  m.behaviourRuns = late.steps;
  m.latenessMillis = late.histogram;
  // The sum is rebuilt from the histogram, each count weighted by its index in ms: {5, 3, 2, 1}
  // gives 0 + 3 + 4 + 3 = 10. Runs in the last entry count with that entry's index, however late
  // they were.
  for (std::size_t i = 0; i < late.histogram.size(); ++i) {
    m.latenessSumMillis += late.histogram[i] * i;
  }
  const ProcessFigures proc = processFigures();
  m.residentBytes = proc.residentBytes;
  m.cpuSeconds = proc.cpuSeconds;
  m.startTimeSeconds = proc.startTimeSeconds;
  return m;
}

std::vector<WorkerProgress> RuntimeInspector::workers() const {
  std::vector<WorkerProgress> out;
  // Copied field by field into the console's own type, which keeps runtime types out of the
  // Inspector interface.
  for (const auto& w : inspection_.workers()) out.push_back({w.index, w.busy, w.busySinceMillis});
  return out;
}

}  // namespace vemo::admin
