// The ring agent: takes part in a counting token ring, pings a remote agent
// once at start, and traces every message it receives and every token it
// sends.
//
// Start-up properties: first=true launches the token; block=MS is the
// forwarder's cycle period (default 5000); next / next-address / ring name
// the successor (see sampleagent/Util.h).
//
// Threading: the fields are shared by setup() and the two behaviours
// without a lock; the platform never runs them at the same time.
#pragma once

#include <memory>

#include "vemo/core/Agent.h"
#include "vemo/export.h"
#include "vemo/lang/acl/ACLMessage.h"
#include "vemo/util/BasicProperties.h"

namespace Torvane {

class VEMO_EXPORT SampleAgent3 : public vemo::core::Agent {
 public:
  static constexpr int PING_PERFORMATIVE = vemo::lang::acl::ACLMessage::QUERY_REF;
  static constexpr int TOKEN_PERFORMATIVE = vemo::lang::acl::ACLMessage::PROPAGATE;

  SampleAgent3() = default;

  void setup() override;

  // The start-up properties; built in setup() and not replaced afterwards.
  vemo::util::BasicProperties properties;
  // The latest token received (none until one arrives); written by the
  // collector, re-sent by the forwarder.
  std::unique_ptr<vemo::lang::acl::ACLMessage> incoming;
  // True while a received token waits to be forwarded.
  bool gotMessage = false;
};

}  // namespace Torvane
