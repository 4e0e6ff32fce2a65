// vemo.examples.PingResponder: answers each query-ref whose content is
// "ping" with an inform "pong", as a reply (receiver = the sender,
// in-reply-to and conversation-id kept). Other messages are ignored.
#include "vemo/core/Agent.h"
#include "vemo/core/AgentClass.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::examples {
namespace {

using lang::acl::ACLMessage;

class Answer final : public core::behaviours::CyclicBehaviour {
 public:
  void action() override {
    // Answer everything that waits, then sleep until the next message.
    while (auto m = myAgent->receive()) {
      if (m->getPerformative() != ACLMessage::QUERY_REF || m->getContent() != "ping") continue;
      ACLMessage reply = m->createReply();
      reply.setPerformative(ACLMessage::INFORM);
      reply.setSender(myAgent->getAID());
      reply.setContent("pong");
      myAgent->send(std::move(reply));
    }
    block();
  }
  std::string getBehaviourName() const override { return "answer"; }
};

class PingResponder final : public core::Agent {
 public:
  void setup() override { addBehaviour(std::make_unique<Answer>()); }
};

}  // namespace
}  // namespace vemo::examples

VEMO_AGENT_CLASS("vemo.examples.PingResponder", vemo::examples::PingResponder)
