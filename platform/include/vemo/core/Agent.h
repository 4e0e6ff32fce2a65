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

#include <any>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/core/AID.h"
#include "vemo/core/behaviours/Behaviour.h"
#include "vemo/core/detail/Mailbox.h"
#include "vemo/export.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::runtime {
class Platform;
namespace detail {
class Shard;
struct AgentAccess;
}  // namespace detail
}  // namespace vemo::runtime

namespace vemo::core {

// Start-up arguments: values of any type, as an embedding program passes
// them; the host program passes text (std::string).
using Arguments = std::vector<std::any>;

class VEMO_EXPORT Agent {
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
  friend struct runtime::detail::AgentAccess;

  std::string localName_;
  std::shared_ptr<const Arguments> arguments_;
  runtime::Platform* platform_ = nullptr;
  runtime::detail::Shard* shard_ = nullptr;
  std::vector<std::unique_ptr<behaviours::Behaviour>> behaviours_;
  detail::Mailbox mailbox_;
  // Bits of runtime::detail::WakeBits: the owner says a behaviour waits for
  // a message, a producer says it has asked the owner to wake it.
  std::atomic<std::uint8_t> wakeState_{0};
  std::uint8_t state_ = 0;            // runtime::detail::AgentState; owner only
  std::uint32_t messageWaiters_ = 0;  // behaviours blocked until a message; owner only
  std::uint32_t slot_ = 0;            // index in the shard's agent table; owner only
};

}  // namespace vemo::core
