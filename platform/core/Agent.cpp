/*
 * Ties an agent to the platform and shard it runs on. Naming, sending, tracing and reading the
 * clock go through pointers that are checked for null first. Without a platform, the queries fall
 * back to a plain value and trace does nothing, while sending and adding a behaviour throw
 * std::logic_error. Outgoing messages are handed to the platform as owned pointers, and received
 * ones are taken from the agent's own mailbox.
 */
#include "vemo/core/Agent.h"

#include <stdexcept>

#include "runtime/AgentAccess.h"
#include "runtime/Shard.h"
#include "runtime/TraceText.h"
#include "vemo/runtime/Platform.h"

namespace vemo::core {
namespace {
// getArguments hands this out by reference, so it has to outlive the call; a temporary would
// dangle.
const Arguments kNoArguments;
}

Agent::Agent() = default;
Agent::~Agent() = default;

std::string Agent::getName() const {
  if (platform_ == nullptr) return localName_;
  std::string name;
  name.reserve(localName_.size() + 1 + platform_->getName().size());
  name += localName_;
  name += '@';
  name += platform_->getName();
  return name;
}

AID Agent::getAID() const {
  AID aid(getName(), true);
  if (platform_ != nullptr) {
    for (const auto& address : platform_->getAddresses()) aid.addAddresses(address);
  }
  return aid;
}

const Arguments& Agent::getArguments() const noexcept {
  return arguments_ ? *arguments_ : kNoArguments;
}

void Agent::addBehaviour(std::unique_ptr<behaviours::Behaviour> behaviour) {
  if (!behaviour) throw std::invalid_argument("addBehaviour: no behaviour given");
  if (shard_ == nullptr) throw std::logic_error("addBehaviour: the agent is not on a platform");
  // Must come before the hand-over below, which moves the pointer away.
  behaviour->myAgent = this;
  if (behaviours_.empty()) behaviours_.reserve(2);  // most agents have one or two
  shard_->addBehaviour(*this, std::move(behaviour));
}

void Agent::send(lang::acl::ACLMessage msg) {
  if (platform_ == nullptr) throw std::logic_error("send: the agent is not on a platform");
  platform_->deliver(std::make_unique<lang::acl::ACLMessage>(std::move(msg)));
}

void Agent::send(std::unique_ptr<lang::acl::ACLMessage> msg) {
  if (!msg) throw std::invalid_argument("send: no message given");
  if (platform_ == nullptr) throw std::logic_error("send: the agent is not on a platform");
  platform_->deliver(std::move(msg));
}

std::unique_ptr<lang::acl::ACLMessage> Agent::receive() { return mailbox_.pop(); }

void Agent::trace(std::string_view line) const { trace({line}); }

// Parts may hold outside text (message contents, sender names); anything
// that could break the line or reach the terminal as a control sequence is
// escaped, so one event is always one line.
void Agent::trace(std::initializer_list<std::string_view> parts) const {
  if (platform_ == nullptr) return;
  // When no part needs escaping, the parts go to the trace as they are, without building a string.
  // One part that needs it sends them all through a single joined line.
  bool plain = true;
  for (const auto part : parts) plain = plain && !runtime::detail::needsTraceEscape(part);
  if (plain) {
    platform_->trace().write(parts);
    return;
  }
  std::string line;
  for (const auto part : parts) runtime::detail::appendTraceText(line, part);
  platform_->trace().write({line});
}

std::int64_t Agent::currentTimeMillis() const noexcept {
  // Off a platform the time reads as 0 instead of failing, since this may not throw.
  return platform_ != nullptr ? platform_->clock().nowMillis() : 0;
}

}  // namespace vemo::core
