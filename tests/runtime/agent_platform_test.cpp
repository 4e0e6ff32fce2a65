// An agent's platform services (name, clock, trace, send) before and after
// it is registered: each registered agent uses its own platform's, whichever
// of the platform's threads runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/ManualPlatform.h"
#include "vemo/core/Agent.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::runtime {
namespace {

using lang::acl::ACLMessage;
using ::testing::UnorderedElementsAreArray;
using vemo::testing::ManualPlatform;

class Plain final : public core::Agent {};

TEST(AgentPlatform, AnAgentOnNoPlatformHasNoPlatformServices) {
  Plain a;
  EXPECT_EQ(a.getName(), "");
  EXPECT_EQ(a.getAID().getPlatformName(), "");
  EXPECT_EQ(a.currentTimeMillis(), 0);
  EXPECT_THROW(a.send(ACLMessage(ACLMessage::INFORM)), std::logic_error);
  EXPECT_THROW(a.send(std::make_unique<ACLMessage>(ACLMessage::INFORM)), std::logic_error);
  a.trace("to nowhere");  // no platform: nothing to write to, and no fault
}

TEST(AgentPlatform, EachAgentUsesItsOwnPlatformsServices) {
  struct Case {
    const char* platform;
    std::int64_t start;
    unsigned threads;
  };
  const Case cases[] = {{"one/VEMO", 1000, 1}, {"two/VEMO", 5000, 2}, {"three/VEMO", 9, 3}};
  // All platforms live at once, with agents of the same names: a service
  // reached through the wrong platform shows in another's name or clock.
  std::vector<std::unique_ptr<ManualPlatform>> platforms;
  std::vector<std::vector<Plain*>> agents;
  for (const auto& c : cases) {
    platforms.push_back(std::make_unique<ManualPlatform>(c.start, c.threads, c.platform));
    agents.emplace_back();
    // More agents than a shard's run, so that every thread holds some.
    for (int i = 0; i < 200; ++i)
      agents.back().push_back(&platforms.back()->add<Plain>("a" + std::to_string(i)));
  }
  for (std::size_t p = 0; p < platforms.size(); ++p) {
    SCOPED_TRACE(cases[p].platform);
    std::vector<std::string> expected;
    for (Plain* a : agents[p]) {
      EXPECT_EQ(a->getName(), a->getLocalName() + "@" + cases[p].platform);
      EXPECT_EQ(a->getAID().getPlatformName(), cases[p].platform);
      EXPECT_EQ(a->currentTimeMillis(), cases[p].start);
      a->trace({"line of ", a->getLocalName()});
      expected.push_back("line of " + a->getLocalName());
    }
    EXPECT_THAT(platforms[p]->trace->lines(), UnorderedElementsAreArray(expected));
  }
}

}  // namespace
}  // namespace vemo::runtime
