// The operator's look inside a platform: listing through the name index,
// figures read from the agents' atomics under the directory's lock, and
// what only the owner may read (behaviours) asked of the agent's worker.
#include "vemo/runtime/Inspection.h"

#include <cxxabi.h>

#include <any>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "runtime/Delivery.h"
#include "runtime/Directory.h"
#include "runtime/NameIndex.h"
#include "runtime/RuntimeState.h"
#include "runtime/Shard.h"
#include "vemo/runtime/Platform.h"

namespace vemo::runtime {

using detail::AgentRuntime;
using detail::AgentState;
using detail::StateAccess;

// Reads a running platform without stopping it, and passes on requests to remove an agent or watch
// messages. Each lookup of an agent by name goes through the directory's `withAgent`, so the agent
// is touched only inside that callback; work that belongs to its worker is posted to its shard.
// Listing needs the sorted index, which is built on the first call of `agents` or `prepare`. The
// directory and the delivery tap are given pointers to what is owned here, so the destructor
// detaches both, and the platform must outlive the object.
MessageObserver::~MessageObserver() = default;

namespace {

// `failureLabel` indexes this by the enumerator's value, so the order must follow `FailureKind`,
// and a new kind needs its label at the same position.
constexpr std::array<std::string_view, kFailureKinds> kFailureLabels = {
    "no_such_agent", "queue_full", "unreachable", "unknown_platform", "no_receiver", "other"};

// There is no default case: a state added without a case here would be shown as "removed".
std::string_view stateName(AgentState s) {
  switch (s) {
    case AgentState::Added:
      return "added";
    case AgentState::Starting:
      return "starting";
    case AgentState::Running:
      return "running";
    case AgentState::Removed:
      break;
  }
  return "removed";
}

// "Ns.Class" for the agent's C++ class, as agent classes are named.
std::string className(const core::Agent& agent) {
  // Guards `names`, and stays held while a type is demangled, so each class is demangled once
  // however many threads ask.
  static std::mutex mutex;
  static std::unordered_map<std::type_index, std::string> names;
  const std::type_index type(typeid(agent));
  std::lock_guard lock(mutex);
  auto it = names.find(type);
  if (it != names.end()) return it->second;
  int status = 0;
  // With a null buffer the demangler allocates the result with malloc, and a status of 0 means
  // success. On failure the raw type name is used, and freeing null does nothing.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);  // NOLINT(cppcoreguidelines-no-malloc): allocated by the demangler
  // The search resumes where the dot was put: "ns::Sub::Echo" becomes "ns.Sub::Echo" at 2, then
  // "ns.Sub.Echo" at 6.
  for (std::size_t at = name.find("::"); at != std::string::npos; at = name.find("::", at)) {
    name.replace(at, 2, ".");
  }
  return names.emplace(type, std::move(name)).first->second;
}

// The pointer form of `any_cast` gives null for another type instead of throwing, and matches
// exact types only, so an int gets the placeholder text. Each argument yields one entry, which
// keeps positions.
std::vector<std::string> argumentTexts(const core::Agent& agent) {
  std::vector<std::string> out;
  for (const auto& a : agent.getArguments()) {
    if (const auto* s = std::any_cast<std::string>(&a)) {
      out.push_back(*s);
    } else if (const auto* v = std::any_cast<std::string_view>(&a)) {
      out.emplace_back(*v);
    } else if (const auto* c = std::any_cast<const char*>(&a)) {
      out.emplace_back(*c);
    } else {
      out.push_back("(a value of another type)");
    }
  }
  return out;
}

}  // namespace

std::string_view failureLabel(FailureKind k) noexcept {
  return kFailureLabels[static_cast<std::size_t>(k)];
}

// Depends on the wording of the reasons: matching is by prefix and case-sensitive, so a reworded
// reason falls to Other. `substr` cuts at the end of a short reason, so "queue" is compared whole
// with "queue full" and does not match.
FailureKind classifyFailure(std::string_view reason) noexcept {
  const auto starts = [&](std::string_view p) { return reason.substr(0, p.size()) == p; };
  if (starts("no such agent")) return FailureKind::NoSuchAgent;
  if (starts("queue full")) return FailureKind::QueueFull;
  if (starts("platform unreachable")) return FailureKind::Unreachable;
  if (starts("unknown platform")) return FailureKind::UnknownPlatform;
  if (starts("the message has no receiver")) return FailureKind::NoReceiver;
  return FailureKind::Other;
}

struct Inspection::State {
  explicit State(Platform& p) : platform(p), directory(StateAccess::directory(p)) {}

  Platform& platform;
  detail::Directory& directory;
  detail::NameIndex index;
  std::mutex watchMutex;
  std::unordered_set<std::string> watched;  // whose flags are set

  // Call it inside `withAgent`, which keeps the agent in place. The relaxed loads are independent,
  // so the figures may come from slightly different moments.
  AgentFigures figures(core::Agent& agent) const {
    const AgentRuntime& r = StateAccess::of(agent);
    AgentFigures f;
    f.name = agent.getLocalName();
    f.className = className(agent);
    f.state = stateName(r.state.load(std::memory_order_relaxed));
    f.shard = r.shard->index();
    f.queue = r.mailbox.size();
    f.received = r.received.load(std::memory_order_relaxed);
    f.sent = r.sent.load(std::memory_order_relaxed);
    return f;
  }

  // The index is attached before the walk. The other way round, an agent registered after the walk
  // passed its place but before the attachment would be in neither list.
  void build() {
    // New names go to the side set from now on; the walk may see them too.
    directory.setIndex(&index);
    // The size is only a hint for reserving memory; agents registered since then are still taken.
    // Names are copied during the walk, so the views need not last.
    index.setSorted(detail::SortedNames::build(directory.size(), [this](const auto& take) {
      directory.forEach([&](core::Agent& a) { take(a.getLocalName()); });
    }));
  }

  bool exists(std::string_view name) const {
    return directory.withAgent(name, [](core::Agent&, std::uint64_t) {});
  }
};

Inspection::Inspection(Platform& platform) : s_(std::make_unique<State>(platform)) {}

// The directory holds a bare pointer to the index inside `s_`, so it is cleared before `s_` is
// destroyed.
Inspection::~Inspection() {
  s_->directory.setIndex(nullptr);
  StateAccess::delivery(s_->platform).tap().setObserver(nullptr);
}

// A name whose agent has gone does not count towards `limit`, since `withAgent` skips the callback
// for it. The walk looks one living agent past the limit to learn whether more remain; `next`
// stays empty if none does.
std::vector<AgentFigures> Inspection::agents(std::string_view prefix, std::string_view after,
                                             std::size_t limit, std::optional<std::string>& next) {
  prepare();
  std::vector<AgentFigures> out;
  next.reset();
  // Both callbacks run with the index's mutex held, so neither may add to or page the same index.
  s_->index.page(
      prefix, after,
      [&](std::string_view name) {
        s_->directory.withAgent(name, [&](core::Agent& a, std::uint64_t) {
          if (out.size() == limit) {
            next = std::string(name);
          } else {
            out.push_back(s_->figures(a));
          }
        });
        return !next;
      },
      [this](std::string_view name) { return s_->exists(name); });
  return out;
}

bool Inspection::exists(std::string_view name) const { return s_->exists(name); }

std::optional<AgentInspection> Inspection::agent(std::string_view name, std::int64_t waitMillis) {
  std::optional<AgentInspection> out;
  detail::Shard* shard = nullptr;
  s_->directory.withAgent(name, [&](core::Agent& a, std::uint64_t) {
    out.emplace();
    out->figures = s_->figures(a);
    out->args = argumentTexts(a);
    shard = StateAccess::of(a).shard;
  });
  // From here on `shard` is set, as it is filled in the same callback as `out`.
  if (!out) return out;
  // Behaviours belong to the agent's worker: ask it, and wait a little.
  auto answer = std::make_shared<std::promise<std::vector<BehaviourFigures>>>();
  auto result = answer->get_future();
  // The request may run after this call has timed out and returned, so it shares ownership of the
  // promise and carries its own copy of the name. The local `answer` also keeps the promise alive:
  // a request dropped without running shows up as a timeout, not as a broken promise.
  shard->postInspect(std::string(name), [answer](std::vector<BehaviourFigures> b) {
    answer->set_value(std::move(b));
  });
  // A wait of 0 only checks whether the answer is already there.
  if (result.wait_for(std::chrono::milliseconds(waitMillis)) == std::future_status::ready) {
    out->behaviours = result.get();
  } else {
    out->behavioursKnown = false;
  }
  return out;
}

// True means that the request was posted to the agent's shard, not that the agent is gone yet.
bool Inspection::remove(std::string_view name, std::string_view why) {
  detail::Shard* shard = nullptr;
  s_->directory.withAgent(name,
                          [&](core::Agent& a, std::uint64_t) { shard = StateAccess::of(a).shard; });
  if (shard == nullptr) return false;
  shard->postRemove(std::string(name), std::string(why));
  return true;
}

DeliveryFigures Inspection::delivery(bool queues) const {
  DeliveryFigures d;
  for (const auto& shard : StateAccess::shards(s_->platform)) d.received += shard->received();
  d.failed = StateAccess::delivery(s_->platform).tap().failures();
  d.agents = s_->directory.size();
  const std::size_t started = s_->platform.startedAgents();
  // The two counts are read at different moments, so the difference is held at 0 instead of
  // wrapping round: 10 agents with 7 started give 3, 10 with 12 give 0.
  d.agentsStarting = d.agents > started ? d.agents - started : 0;
  // The walk below visits every agent, so it is left out unless asked for.
  if (!queues) return d;
  s_->directory.forEach([&](core::Agent& a) {
    const std::uint64_t q = StateAccess::of(a).mailbox.size();
    d.mailboxSum += q;
    d.mailboxMax = std::max(d.mailboxMax, q);
  });
  return d;
}

// Once the index is built this costs one atomic load. Two threads that both find it missing both
// walk, and the index keeps the first result.
void Inspection::prepare() {
  // Not waiting for a walk under way elsewhere: that one may run at idle
  // priority on a busy machine.
  if (!s_->index.built()) s_->build();
}

bool Inspection::prepared() const noexcept { return s_->index.built(); }

std::vector<WorkerFigures> Inspection::workers() const {
  std::vector<WorkerFigures> out;
  for (const auto& shard : StateAccess::shards(s_->platform)) {
    WorkerFigures w;
    w.index = shard->index();
    shard->progress(w.busy, w.busySinceMillis);
    out.push_back(w);
  }
  return out;
}

void Inspection::setObserver(std::shared_ptr<MessageObserver> observer) {
  StateAccess::delivery(s_->platform).tap().setObserver(std::move(observer));
}

// Old flags are cleared before `watched` is replaced, because it is the only record of which
// agents carry one. A name in both sets is briefly unflagged. Names without an agent set no flag
// but still reach the tap.
void Inspection::watch(const std::unordered_set<std::string>& names, bool all) {
  std::lock_guard lock(s_->watchMutex);
  for (const auto& n : s_->watched) {
    s_->directory.withAgent(n, [](core::Agent& a, std::uint64_t) {
      StateAccess::of(a).watched.store(false, std::memory_order_relaxed);
    });
  }
  s_->watched = names;
  for (const auto& n : s_->watched) {
    s_->directory.withAgent(n, [](core::Agent& a, std::uint64_t) {
      StateAccess::of(a).watched.store(true, std::memory_order_relaxed);
    });
  }
  // The first argument is false only for no names and `all` false. The call stays under the lock
  // so that flags and tap both reflect the same last caller.
  StateAccess::delivery(s_->platform).tap().set(all || !names.empty(), all, names);
}

}  // namespace vemo::runtime

namespace vemo::runtime::detail {
Directory& StateAccess::directory(Platform& p) noexcept { return *p.directory_; }
std::vector<std::unique_ptr<Shard>>& StateAccess::shards(Platform& p) noexcept { return p.shards_; }
}  // namespace vemo::runtime::detail
