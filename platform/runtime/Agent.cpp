// Agent: its runtime state, and the platform services it offers its code.
#include "vemo/core/Agent.h"

#include <new>
#include <stdexcept>

#include "runtime/Delivery.h"
#include "runtime/Routes.h"
#include "runtime/RuntimeState.h"
#include "runtime/Shard.h"
#include "runtime/TraceText.h"
#include "vemo/runtime/Platform.h"

namespace vemo::core {

using runtime::detail::AgentRuntime;
using runtime::detail::platformOf;
using runtime::detail::StateAccess;

namespace {
// Links an agent to the platform that runs it: calls look up the runtime state built inside the
// agent object, and through it the shard or the platform. Until those are set, addBehaviour and
// send throw std::logic_error, trace drops its line, the time reads 0 and the name has no platform
// part. Outgoing messages go to the platform's delivery, incoming ones are popped from the agent's
// own mailbox, and both are counted.
const Arguments kNoArguments;

// Owner-only counter: a plain add, no read-modify-write.
void countSent(AgentRuntime& state) noexcept {
  // Exact only while one thread sends for this agent: two at once could both read 7 and both store
  // 8. The atomic type just lets other threads read the count without a data race.
  state.sent.store(state.sent.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
}  // namespace

Agent::Agent() {
  static_assert(sizeof(AgentRuntime) <= sizeof(runtime_) &&
                    alignof(AgentRuntime) <= 8,  // runtime_ is alignas(8)
                "Agent::runtime_ must hold an AgentRuntime");
  ::new (StateAccess::storage(*this)) AgentRuntime();
}

// State made by placement new must be destroyed by hand. This runs after the derived agent's
// destructor, while Agent's own members still exist.
Agent::~Agent() { StateAccess::of(*this).~AgentRuntime(); }

// An agent "ping" on platform "vemo" gives "ping@vemo"; the reserve of 4 + 1 + 4 = 9 characters
// avoids regrowth while appending.
std::string Agent::getName() const {
  const runtime::Platform* platform = platformOf(StateAccess::of(*this));
  if (platform == nullptr) return localName_;
  std::string name;
  name.reserve(localName_.size() + 1 + platform->getName().size());
  name += localName_;
  name += '@';
  name += platform->getName();
  return name;
}

AID Agent::getAID() const {
  AID aid(getName(), true);
  // The platform's addresses, shared with this thread's copy of its "ams"
  // identifier: no copy, and no count shared with other threads.
  if (const runtime::Platform* platform = platformOf(StateAccess::of(*this))) {
    aid.shareAddresses(runtime::detail::AidReplica::onThisThread(platform->amsAID()));
  }
  return aid;
}

const Arguments& Agent::getArguments() const noexcept {
  // The fallback is a namespace-level object because a reference is returned, which a temporary
  // could not outlive.
  return arguments_ ? *arguments_ : kNoArguments;
}

void Agent::addBehaviour(std::unique_ptr<behaviours::Behaviour> behaviour) {
  if (!behaviour) throw std::invalid_argument("addBehaviour: no behaviour given");
  AgentRuntime& state = StateAccess::of(*this);
  // Checked before the behaviour is touched, so a refused one never gets its agent pointer set; it
  // is destroyed with the parameter.
  if (state.shard == nullptr)
    throw std::logic_error("addBehaviour: the agent is not on a platform");
  // Must come before the hand-over, since the move gives up the pointer.
  StateAccess::agentOf(*behaviour) = this;
  state.shard->addBehaviour(*this, std::move(behaviour));
}

void Agent::send(lang::acl::ACLMessage msg) {
  runtime::Platform* platform = platformOf(StateAccess::of(*this));
  if (platform == nullptr) throw std::logic_error("send: the agent is not on a platform");
  // Counts calls, not receivers or successes: a message to three receivers adds one, and one that
  // later comes back as a failure stays counted.
  countSent(StateAccess::of(*this));
  StateAccess::delivery(*platform).deliver(std::make_unique<lang::acl::ACLMessage>(std::move(msg)));
}

void Agent::send(std::unique_ptr<lang::acl::ACLMessage> msg) {
  if (!msg) throw std::invalid_argument("send: no message given");
  runtime::Platform* platform = platformOf(StateAccess::of(*this));
  if (platform == nullptr) throw std::logic_error("send: the agent is not on a platform");
  countSent(StateAccess::of(*this));
  StateAccess::delivery(*platform).deliver(std::move(msg));
}

// Never waits: an empty mailbox gives null and leaves both counters unchanged.
std::unique_ptr<lang::acl::ACLMessage> Agent::receive() {
  AgentRuntime& state = StateAccess::of(*this);
  auto msg = state.mailbox.pop();
  if (msg) {
    // Owner-only counters: a plain add, no read-modify-write.
    state.received.store(state.received.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    if (state.shard != nullptr) state.shard->countReceived();
  }
  return msg;
}

void Agent::trace(std::string_view line) const { trace({line}); }

// Parts may hold outside text (message contents, sender names); anything
// that could break the line or reach the terminal as a control sequence is
// escaped, so one event is always one line.
void Agent::trace(std::initializer_list<std::string_view> parts) const {
  const runtime::Platform* platform = platformOf(StateAccess::of(*this));
  if (platform == nullptr) return;
  bool plain = true;
  for (const auto part : parts) plain = plain && !runtime::detail::needsTraceEscape(part);
  // The common case hands the parts on without building a string; a single part needing escapes
  // sends all of them through the copy below.
  if (plain) {
    platform->trace().write(parts);
    return;
  }
  std::string line;
  for (const auto part : parts) runtime::detail::appendTraceText(line, part);
  platform->trace().write({line});
}

std::int64_t Agent::currentTimeMillis() const noexcept {
  const runtime::Platform* platform = platformOf(StateAccess::of(*this));
  return platform != nullptr ? platform->clock().nowMillis() : 0;
}

}  // namespace vemo::core
