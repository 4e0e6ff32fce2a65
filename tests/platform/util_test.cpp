// The ring helper's successor rules, and start-up arguments read as text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sampleagent/Util.h"
#include "support/ManualPlatform.h"
#include "vemo/util/Arguments.h"

namespace sampleagent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vemo::util::BasicProperties;

// Checks that Util::parseAgentName works out an agent's successor from its start-up properties,
// and that asTextList turns arguments into text or refuses them. parseAgentName leaves its result
// in the property set it is given, and getNextAgent reads it from there, so the first must run
// before the second. The agents do nothing of their own; they supply the name, and through the
// fixture's platform the part after the '@'.
class Named final : public vemo::core::Agent {};

// An empty error list marks a row that must succeed; next and addresses are compared in such rows
// only.
struct SuccessorCase {
  const char* agent;
  std::vector<std::string> properties;
  // The successor's full name and addresses; or, with `error` set, a text
  // that the refusal must contain.
  std::string next;
  std::vector<std::string> addresses;
  // Each part must occur in the message, in whatever order.
  std::vector<std::string> error;
};

class ParseAgentName : public ::testing::Test {
 protected:
  // Agents on the platform "ring/VEMO": "a3" is "a3@ring/VEMO".
  vemo::testing::ManualPlatform p{0, 1, "ring/VEMO"};

  // The agent of that name, added on first use (a platform refuses a
  // second agent of a name).
  vemo::core::Agent& agent(const std::string& name) {
    // The table names "a1" in many rows, so the agent is looked up before one is added.
    auto it = agents_.find(name);
    if (it == agents_.end()) {
      it = agents_.emplace(name, &p.platform.addAgent(name, std::make_unique<Named>())).first;
    }
    return *it->second;
  }

 private:
  // These pointers do not own the agents, which were handed to the platform. The platform is
  // declared first and so outlives the map.
  std::map<std::string, vemo::core::Agent*> agents_;
};

TEST_F(ParseAgentName, NamesTheSuccessor) {
  // With ring=N the successor keeps the stem and takes the number (n mod N) + 1. For "a3" and
  // ring=3 that is 0 + 1, hence "a1"; for "a10" and ring=100 it is 10 + 1, hence "a11".
  const SuccessorCase cases[] = {
      {"a1", {"next=a2"}, "a2@ring/VEMO", {}, {}},
      {"a1",
       {"next=b7@far/VEMO", "next-address=http://far.example:7778/acc"},
       "b7@far/VEMO",
       {"http://far.example:7778/acc"},
       {}},
      {"a1", {"next=b7@far/VEMO"}, "b7@far/VEMO", {}, {}},
      {"a1", {"next=b7@far/VEMO", "next-address="}, "b7@far/VEMO", {}, {}},
      {"a1", {"next=a2", "ring=3"}, "a2@ring/VEMO", {}, {}},  // next wins over ring
      {"a1", {"ring=3"}, "a2@ring/VEMO", {}, {}},
      {"a2", {"ring=3"}, "a3@ring/VEMO", {}, {}},
      {"a3", {"ring=3"}, "a1@ring/VEMO", {}, {}},
      {"a5", {"ring=3"}, "a3@ring/VEMO", {}, {}},  // (5 mod 3) + 1
      {"a9", {"ring=10"}, "a10@ring/VEMO", {}, {}},
      {"a10", {"ring=10"}, "a1@ring/VEMO", {}, {}},
      {"a10", {"ring=100"}, "a11@ring/VEMO", {}, {}},
      {"node7", {"ring=7"}, "node1@ring/VEMO", {}, {}},
      {"node7", {"ring=8"}, "node8@ring/VEMO", {}, {}},
      {"x01", {"ring=3"}, "x2@ring/VEMO", {}, {}},  // the number is 1; the stem is "x"
      {"a1", {"ring=1"}, "a1@ring/VEMO", {}, {}},   // a ring of one is its own successor
      {"a1", {"ring=+2"}, "a2@ring/VEMO", {}, {}},
      // Refusals, each naming what is wrong.
      {"a1", {"block=300"}, "", {}, {"next", "ring"}},
      {"alpha", {"ring=3"}, "", {}, {"\"alpha\"", "ring=3"}},
      {"a1", {"ring=0"}, "", {}, {"\"ring\"", "0"}},
      {"a1", {"ring=-3"}, "", {}, {"\"ring\"", "-3"}},
      {"a1", {"ring=abc"}, "", {}, {"\"ring\"", "\"abc\""}},
      {"a1", {"ring="}, "", {}, {"\"ring\""}},
      {"a1", {"next="}, "", {}, {"\"next\""}},
      {"a1", {"next=@far/VEMO"}, "", {}, {"\"next\"", "\"@far/VEMO\""}},
      {"a1", {"next=b7@"}, "", {}, {"\"next\"", "\"b7@\""}},
      {"a99999999999999999999999", {"ring=3"}, "", {}, {"a99999999999999999999999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + ::testing::PrintToString(c.properties));
    vemo::core::Agent& self = agent(c.agent);
    // Built anew for each row, because a successor stored by an earlier row would otherwise still
    // be there for getNextAgent to find.
    BasicProperties properties(c.properties);
    if (c.error.empty()) {
      // Fatal on failure: without a parsed successor the getNextAgent call below would throw as
      // well.
      ASSERT_NO_THROW(Util::parseAgentName(self, properties));
      const vemo::core::AID next = Util::getNextAgent(properties);
      EXPECT_EQ(next.getName(), c.next);
      EXPECT_THAT(next.getAddressesArray(), ElementsAreArray(c.addresses));
    } else {
      try {
        Util::parseAgentName(self, properties);
        // Names the successor that was wrongly worked out, which tells more than the bare fact
        // that nothing was thrown.
        ADD_FAILURE() << "accepted; successor " << Util::getNextAgent(properties).getName();
      } catch (const std::invalid_argument& e) {
        for (const auto& part : c.error) EXPECT_THAT(e.what(), HasSubstr(part));
      }
    }
  }
}

TEST(ParseAgentNameOffPlatform, NamesTheSuccessorByItsLocalName) {
  Named self;  // on no platform: its full name has no platform part
  BasicProperties properties({"next=a2"});
  Util::parseAgentName(self, properties);
  // The same "next=a2" gives "a2@ring/VEMO" in the fixture, so the platform part comes from the
  // asking agent.
  EXPECT_EQ(Util::getNextAgent(properties).getName(), "a2");
}

TEST(GetNextAgent, RefusesPropertiesThatParseAgentNameHasNotSeen) {
  const BasicProperties properties({"next=a2"});
  // The "next" entry is there, yet getNextAgent does not work out the successor from it by itself.
  EXPECT_THROW(Util::getNextAgent(properties), std::logic_error);
}

TEST(AsTextList, AcceptsEveryTextType) {
  const std::string owned = "first=true";
  // The list mixes std::string, a string literal and std::string_view; the result must keep their
  // order.
  const vemo::core::Arguments arguments = {owned, "next=a2", std::string_view("block=300"),
                                           std::string()};
  EXPECT_THAT(vemo::util::asTextList(arguments),
              ElementsAre("first=true", "next=a2", "block=300", ""));
  EXPECT_TRUE(vemo::util::asTextList({}).empty());
}

TEST(AsTextList, RefusesANonTextArgumentNamingItsPositionAndType) {
  struct Case {
    vemo::core::Arguments arguments;
    const char* position;
    const char* type;
  };
  // Positions count from 1, so 42 behind one text is "argument 2". A null character pointer has a
  // text type but holds no text, and is refused too.
  const Case cases[] = {
      {{std::string("a=1"), 42}, "argument 2", "int"},
      {{"a=1", "b=2", 2.5}, "argument 3", "double"},
      {{true}, "argument 1", "bool"},
      {{std::string("a=1"), std::any()}, "argument 2", "empty"},
      {{static_cast<const char*>(nullptr)}, "argument 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.position) + " " + c.type);
    try {
      vemo::util::asTextList(c.arguments);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.position));
      EXPECT_THAT(e.what(), HasSubstr(c.type));
    }
  }
}

}  // namespace
}  // namespace sampleagent
