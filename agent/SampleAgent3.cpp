// The ring agent: start-up, its ping and its traces (see SampleAgent3.h).
#include "agent/SampleAgent3.h"

#include "PingTarget.h"
#include "behaviours/collectMessagesBehaviour.h"
#include "behaviours/timeoutBehaviour.h"
#include "sampleagent/Util.h"
#include "vemo/core/AgentClass.h"
#include "vemo/util/Arguments.h"

namespace Torvane {

using vemo::core::AID;
using vemo::lang::acl::ACLMessage;

namespace {

// The same for every agent: built once per thread and shared by its copies
// there (copies on other threads would share, and contend for, its counts).
const AID& pingTarget() {
  thread_local const AID target = [] {
    AID t(kPingTargetName, true);
    t.addAddresses(kPingTargetAddress);
    return t;
  }();
  return target;
}

}  // namespace

void SampleAgent3::setup() {
  trace({"Starting agent: ", getLocalName()});

  properties = vemo::util::BasicProperties(vemo::util::asTextList(getArguments()));
  sampleagent::Util::parseAgentName(*this, properties);

  addBehaviour(std::make_unique<collectMessagesBehaviour>(this));
  addBehaviour(std::make_unique<timeoutBehaviour>(this));

  ACLMessage ping(PING_PERFORMATIVE);
  ping.setContent("ping");
  ping.setSender(getAID());
  ping.addReceiver(pingTarget());
  send(std::move(ping));

  if (properties.getBooleanProperty("first", false)) {
    ACLMessage token(TOKEN_PERFORMATIVE);
    token.setContent("0");
    token.setSender(getAID());
    const AID next = sampleagent::Util::getNextAgent(properties);
    token.addReceiver(next);
    trace({getLocalName(), " >>[", next.getLocalName(), "]=", token.getContent()});
    send(std::move(token));
  }
}

namespace {

// The start-up keys it reads: its own and the ring helper's.
std::vector<std::string> startupKeys() {
  std::vector<std::string> keys = {"first", "block"};
  for (auto& key : sampleagent::Util::startupKeys()) keys.push_back(std::move(key));
  return keys;
}

}  // namespace

}  // namespace Torvane

VEMO_AGENT_CLASS_WITH_KEYS("Torvane.SampleAgent3", Torvane::SampleAgent3, Torvane::startupKeys())
