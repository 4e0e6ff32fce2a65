// Warnings about arguments whose key the agent's class does not declare.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/ArgumentCheck.h"

namespace vemo::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The tests hand undeclaredArguments hand-built agent entries and compare the warning lines it
// returns by substring. Each entry holds a shared argument list, made by args, and a class name
// that the check looks up through the keysOf callback. That callback returns a key list for Ring
// and nullopt for other classes, so one function covers both the judged and the unjudged case.
// Sharing matters: one test reuses a single list across entries, another gives each entry its own.
std::shared_ptr<const core::Arguments> args(std::initializer_list<std::any> list) {
  return std::make_shared<const core::Arguments>(list);
}

// Ring declares its keys; Free declares none.
std::optional<std::vector<std::string>> keysOf(std::string_view cls) {
  if (cls == "Ring") return std::vector<std::string>{"first", "block", "next"};
  return std::nullopt;
}

TEST(UndeclaredArguments, WarnsWithTheClosestDeclaredKey) {
  const std::vector<AgentEntry> entries = {
      {"a1", "Ring", args({std::string("frist=true"), std::string("next=a2")})},
      {"a2", "Ring", args({std::string("next=a1"), std::string("colour=red")})},
  };
  // "frist" is close enough to first to get a suggestion, while "colour" resembles no key, so its
  // line lists the declared keys instead.
  const auto lines = undeclaredArguments(entries, keysOf);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("agent a1"));
  EXPECT_THAT(lines[0], HasSubstr("\"frist\""));
  EXPECT_THAT(lines[0], HasSubstr("did you mean `first`?"));
  EXPECT_THAT(lines[1], HasSubstr("agent a2"));
  EXPECT_THAT(lines[1], HasSubstr("it reads first, block, next"));
}

TEST(UndeclaredArguments, LeavesAloneWhatItCannotJudge) {
  const std::vector<AgentEntry> entries = {
      {"a1", "Ring", args({std::string("first=true"), std::string("block=5")})},  // declared
      {"f1", "Free", args({std::string("frist=true")})},      // the class declares nothing
      {"a2", "Ring", args({std::string("no equals sign")})},  // refused at start-up instead
      {"a3", "Ring", args({std::int64_t{42}, true})},         // not text
      {"a4", "Ring", nullptr},
  };
  EXPECT_THAT(undeclaredArguments(entries, keysOf), IsEmpty());
}

TEST(UndeclaredArguments, WarnsOncePerSharedListAndCountsPastTheLimit) {
  const auto shared = args({std::string("frist=true")});
  std::vector<AgentEntry> entries;
  for (int i = 1; i <= 1000; ++i) entries.push_back({"g" + std::to_string(i), "Ring", shared});
  // All 1000 entries point to the same list, so its one bad key gives one line.
  EXPECT_EQ(undeclaredArguments(entries, keysOf).size(), 1u);

  entries.clear();
  for (int i = 1; i <= 5; ++i) {
    entries.push_back({"a" + std::to_string(i), "Ring", args({std::string("blok=1")})});
  }
  // Five separate lists with a limit of 3 give three warnings and a closing line for the remaining
  // 5 - 3 = 2.
  const auto lines = undeclaredArguments(entries, keysOf, 3);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[3], HasSubstr("2 more arguments"));
}

}  // namespace
}  // namespace vemo::host
