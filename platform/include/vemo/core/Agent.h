// The base class of every agent.
//
// The platform creates an agent, gives it its name and start-up arguments,
// then calls `setup()` once; from then on it runs the behaviours added with
// `addBehaviour`. `setup()` and every behaviour step of one agent run on one
// thread at a time, so an agent's fields need no lock.
//
// Threading: every member is for the agent's own code (setup() and its
// behaviours), except where noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "vemo/core/AID.h"
#include "vemo/core/SmallBlockObject.h"
#include "vemo/core/behaviours/Behaviour.h"
#include "vemo/export.h"
#include "vemo/lang/acl/ACLMessage.h"
#include "vemo/util/Arguments.h"

namespace vemo::runtime::detail {
struct StateAccess;
}

namespace vemo::core {

// Agents live in small-block memory (see SmallBlockObject).
class VEMO_EXPORT Agent : public SmallBlockObject {
 public:
  Agent();
  virtual ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Called once at start, before any behaviour runs. The local name,
  // identifier and arguments are set by then.
  virtual void setup() {}

  const std::string& getLocalName() const noexcept { return localName_; }
  // The global name, "local@platform".
  std::string getName() const;
  // The agent's identifier, with the platform's transport addresses.
  AID getAID() const;
  const Arguments& getArguments() const noexcept;

  // The platform takes the behaviour and runs it from the next step on.
  void addBehaviour(std::unique_ptr<behaviours::Behaviour> behaviour);

  // Hands the message over for delivery to all its receivers. Never blocks;
  // what cannot be delivered comes back as a failure message from "ams".
  void send(lang::acl::ACLMessage msg);
  // The same for a message already on the heap, such as one just received:
  // it is passed on without a copy.
  void send(std::unique_ptr<lang::acl::ACLMessage> msg);

  // The oldest waiting message, or null at once when none waits.
  std::unique_ptr<lang::acl::ACLMessage> receive();

  // Writes one line to the platform's trace output (standard output for the
  // host), whole and in causal order. `parts` are joined without separator.
  // Control characters and bytes that are not valid UTF-8 are written as
  // visible escapes (`\n`, `\r`, `\t`, `\xNN`), so a line stays one line.
  void trace(std::string_view line) const;
  void trace(std::initializer_list<std::string_view> parts) const;

  // The platform's clock, in milliseconds.
  std::int64_t currentTimeMillis() const noexcept;

 private:
  friend struct runtime::detail::StateAccess;

  std::string localName_;
  std::shared_ptr<const Arguments> arguments_;
  // The runtime's state of this agent (its platform, behaviours, message
  // queue and scheduling), opaque to agent code: runtime/RuntimeState.h.
  alignas(8) std::byte runtime_[80];
};

}  // namespace vemo::core
