// The ring agent's reader of incoming messages (see collectMessagesBehaviour.h).
#include "behaviours/collectMessagesBehaviour.h"

#include "agent/SampleAgent3.h"

namespace Torvane {

void collectMessagesBehaviour::action() {
  if (auto m = myAgent->receive()) {
    // A message without sender is traced with an empty name.
    myAgent->trace(
        {myAgent->getLocalName(), " << [", m->getSender().getLocalName(), "]=", m->getContent()});
    if (m->getPerformative() == SampleAgent3::TOKEN_PERFORMATIVE) {
      parent->gotMessage = true;
      parent->incoming = std::move(m);
    }
  }
  block(500);
}

}  // namespace Torvane
