// The ring agent's token forwarder (see timeoutBehaviour.h).
#include "behaviours/timeoutBehaviour.h"

#include "agent/SampleAgent3.h"
#include "sampleagent/Util.h"
#include "vemo/util/Integer.h"

namespace Torvane {

timeoutBehaviour::timeoutBehaviour(SampleAgent3* owner)
    : parent(owner),
      cyclePeriod(owner->properties.getIntProperty("block", 5000)),
      dueTime(low32(sampleagent::Util::currentTimeMillis())) {}

void timeoutBehaviour::action() {
  const std::int32_t now = low32(sampleagent::Util::currentTimeMillis());
  // How far the clock reads before dueTime, in wrapping 32-bit arithmetic.
  // dueTime never advances, so this is positive only after the clock was set
  // back or its low 32 bits wrapped. Such a wait is honoured only when it is
  // over 200 ms and at most one cycle period: a hop is then delayed by at
  // most one extra period, and never spins on a negative wait.
  const auto ahead = static_cast<std::int32_t>(static_cast<std::uint32_t>(dueTime) -
                                               static_cast<std::uint32_t>(now));
  if (ahead > 200 && ahead <= cyclePeriod) {
    block(ahead);
    return;
  }
  if (parent->gotMessage) {
    parent->gotMessage = false;
    vemo::lang::acl::ACLMessage& token = *parent->incoming;
    token.setSender(myAgent->getAID());
    token.clearAllReceiver();
    const vemo::core::AID next = sampleagent::Util::getNextAgent(parent->properties);
    token.addReceiver(next);
    const std::int32_t count = vemo::util::parseInt32(token.getContent());
    token.setContent(
        vemo::util::toDecimal(static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u)));
    myAgent->trace(
        {myAgent->getLocalName(), " >>[", next.getLocalName(), "]=", token.getContent()});
    myAgent->send(token);
  }
  block(cyclePeriod);
}

}  // namespace Torvane
