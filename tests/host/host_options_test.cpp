// The host's input: --agent texts, config files and the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "host/AgentEntry.h"
#include "host/HostOptions.h"

namespace vemo::host {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> texts(const core::Arguments& arguments) {
  std::vector<std::string> out;
  for (const auto& a : arguments) {
    const auto* s = std::any_cast<std::string>(&a);
    out.push_back(s != nullptr ? *s : std::string("<not std::string: ") + a.type().name() + ">");
  }
  return out;
}

std::vector<std::string> names(const ConfigFile& config) {
  std::vector<std::string> out;
  for (const auto& a : config.agents) out.push_back(a.name);
  return out;
}

TEST(ParseAgentOption, SplitsNameClassAndArgumentsAtWhiteSpace) {
  struct Case {
    const char* text;
    const char* name;
    const char* className;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a1 Torvane.SampleAgent3 first=true next=a2 block=300",
       "a1",
       "Torvane.SampleAgent3",
       {"first=true", "next=a2", "block=300"}},
      {"  a1\tC   x=1\t\ty=2  ", "a1", "C", {"x=1", "y=2"}},
      {"a1 C", "a1", "C", {}},
      {"a1 C\n", "a1", "C", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto agent = parseAgentOption(c.text);
    EXPECT_EQ(agent.name, c.name);
    EXPECT_EQ(agent.className, c.className);
    ASSERT_NE(agent.arguments, nullptr);
    EXPECT_THAT(texts(*agent.arguments), ElementsAreArray(c.args));
  }
}

TEST(ParseAgentOption, RefusesFewerThanTwoWordsQuotingTheText) {
  for (const char* text : {"", "   ", "a1", " a1 "}) {
    SCOPED_TRACE(text);
    try {
      parseAgentOption(text);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::string("\"") + text + "\""));
    }
  }
}

TEST(ParseConfig, ASingleAgent) {
  const ConfigFile c = parseConfig(R"(
[[agents]]
name = "a1"
class = "Torvane.SampleAgent3"
args = ["first=true", "next=a2"]
)",
                                   "ring.toml");
  EXPECT_FALSE(c.platformName);
  EXPECT_FALSE(c.threads);
  ASSERT_EQ(c.agents.size(), 1u);
  EXPECT_EQ(c.agents[0].name, "a1");
  EXPECT_EQ(c.agents[0].className, "Torvane.SampleAgent3");
  ASSERT_NE(c.agents[0].arguments, nullptr);
  EXPECT_THAT(texts(*c.agents[0].arguments), ElementsAre("first=true", "next=a2"));
}

TEST(ParseConfig, AnAgentWithoutArgsGetsAnEmptyList) {
  const ConfigFile c = parseConfig("[[agents]]\nname = \"a1\"\nclass = \"C\"\n", "x.toml");
  ASSERT_EQ(c.agents.size(), 1u);
  ASSERT_NE(c.agents[0].arguments, nullptr);
  EXPECT_TRUE(c.agents[0].arguments->empty());
}

TEST(ParseConfig, ARangeExpandsTheNameAndSharesOneArgumentList) {
  const ConfigFile c = parseConfig(R"(
[platform]
name = "ring/VEMO"
threads = 4

[[agents]]
name = "a1"
class = "Torvane.SampleAgent3"
args = ["first=true", "ring=4"]

[[agents]]
name = "a{i}"
range = [2, 4]
class = "Torvane.SampleAgent3"
args = ["ring=4"]

[[agents]]
name = "n{i}.x"
range = [7, 7]
class = "Other"
)",
                                   "ring.toml");
  EXPECT_EQ(c.platformName, "ring/VEMO");
  EXPECT_EQ(c.threads, 4u);
  EXPECT_THAT(names(c), ElementsAre("a1", "a2", "a3", "a4", "n7.x"));
  EXPECT_THAT(texts(*c.agents[0].arguments), ElementsAre("first=true", "ring=4"));
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(c.agents[i].className, "Torvane.SampleAgent3");
    EXPECT_EQ(c.agents[i].arguments.get(), c.agents[1].arguments.get()) << c.agents[i].name;
  }
  EXPECT_NE(c.agents[0].arguments.get(), c.agents[1].arguments.get());
  EXPECT_THAT(texts(*c.agents[1].arguments), ElementsAre("ring=4"));
  EXPECT_EQ(c.agents[4].className, "Other");
}

TEST(ParseConfig, PassesNonTextArgumentsOnAsTheirType) {
  const ConfigFile c = parseConfig(R"(
[[agents]]
name = "a1"
class = "C"
args = ["s=1", 42, -7, 2.5, true]
)",
                                   "x.toml");
  ASSERT_EQ(c.agents.size(), 1u);
  const core::Arguments& args = *c.agents[0].arguments;
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(std::any_cast<std::string>(args[0]), "s=1");
  ASSERT_EQ(args[1].type(), typeid(std::int64_t));
  EXPECT_EQ(std::any_cast<std::int64_t>(args[1]), 42);
  EXPECT_EQ(std::any_cast<std::int64_t>(args[2]), -7);
  ASSERT_EQ(args[3].type(), typeid(double));
  EXPECT_EQ(std::any_cast<double>(args[3]), 2.5);
  ASSERT_EQ(args[4].type(), typeid(bool));
  EXPECT_TRUE(std::any_cast<bool>(args[4]));
}

TEST(ParseConfig, AnEmptyFileHasNoAgents) {
  const ConfigFile c = parseConfig("", "empty.toml");
  EXPECT_TRUE(c.agents.empty());
  EXPECT_FALSE(c.platformName);
}

// Each refusal names the file and the line of the offending entry (or, in
// [platform], of the offending key), and says what is wrong. The faulty
// entry always starts on line 4.
TEST(ParseConfig, RefusesMistakesNamingFileAndLine) {
  struct Case {
    const char* what;
    const char* body;  // from line 4 on
    std::vector<std::string> says;
    int line = 4;
  };
  const Case cases[] = {
      {"bad TOML", "[[agents]\nname = \"a1\"\n", {}},
      {"unterminated text", "[[agents]]\nname = \"a1\n", {}, 5},
      {"range without {i}", "[[agents]]\nname = \"a\"\nrange = [1, 3]\nclass = \"C\"\n", {"{i}"}},
      {"range reversed",
       "[[agents]]\nname = \"a{i}\"\nrange = [3, 1]\nclass = \"C\"\n",
       {"[3, 1]"}},
      {"range of one number",
       "[[agents]]\nname = \"a{i}\"\nrange = [3]\nclass = \"C\"\n",
       {"range"}},
      {"range of text",
       "[[agents]]\nname = \"a{i}\"\nrange = [\"1\", \"3\"]\nclass = \"C\"\n",
       {"range"}},
      {"unknown key", "[[agents]]\nname = \"a1\"\nklass = \"C\"\nclass = \"C\"\n", {"\"klass\""}},
      {"missing class", "[[agents]]\nname = \"a1\"\nargs = []\n", {"\"a1\"", "class"}},
      {"empty class", "[[agents]]\nname = \"a1\"\nclass = \"\"\n", {"\"a1\"", "class"}},
      {"missing name", "[[agents]]\nclass = \"C\"\n", {"name"}},
      {"args not a list", "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = \"x=1\"\n", {"args"}},
      {"nested args", "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [[1]]\n", {"argument"}},
      {"threads 0", "[platform]\nthreads = 0\n", {"threads"}, 5},
      {"threads text", "[platform]\nthreads = \"4\"\n", {"threads"}, 5},
      {"platform name not text", "[platform]\nname = 7\n", {"name"}, 5},
      {"unknown section", "[plattform]\nname = \"p\"\n", {"\"plattform\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = std::string("# ring\n# of\n# agents\n") + c.body;
    try {
      const ConfigFile config = parseConfig(text, "conf/ring.toml");
      ADD_FAILURE() << "accepted, " << config.agents.size() << " agents";
    } catch (const UsageError& e) {
      EXPECT_THAT(e.what(), StartsWith("conf/ring.toml:" + std::to_string(c.line) + ":"));
      for (const auto& s : c.says) EXPECT_THAT(e.what(), HasSubstr(s));
    }
  }
}

TEST(LoadConfig, RefusesAFileThatCannotBeReadNamingIt) {
  try {
    loadConfig("/nonexistent/ring.toml");
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/ring.toml"));
  }
}

// The command line, with what the parser writes kept out of the test log.
struct Parsed {
  ParseResult result;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "vemo");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ParseResult r = parseCommandLine(static_cast<int>(argv.size()), argv.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(r), std::move(out), std::move(err)};
}

TEST(ParseCommandLine, HelpAndVersionExitAtOnceWithZero) {
  const Parsed help = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<int>(help.result));
  EXPECT_EQ(std::get<int>(help.result), 0);
  EXPECT_THAT(help.out, HasSubstr("--agent"));
  EXPECT_THAT(help.out, HasSubstr("--run-for"));

  const Parsed version = parse({"--version"});
  ASSERT_TRUE(std::holds_alternative<int>(version.result));
  EXPECT_EQ(std::get<int>(version.result), 0);
  EXPECT_THAT(version.out, StartsWith("vemo "));
}

// Each refusal says, on standard error, which option or word is wrong and
// where to look for help.
TEST(ParseCommandLine, RefusesBadOptionsWithANonZeroStatusAndAMessage) {
  struct Case {
    std::vector<std::string> words;
    const char* names;
  };
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--threads", "0"}, "--threads"},
      {{"--threads", "1025"}, "--threads"},
      {{"--threads", "two"}, "--threads"},
      {{"--run-for", "-1"}, "--run-for"},
      {{"--run-for", "soon"}, "--run-for"},
      {{"--run-for"}, "--run-for"},
      {{"--agent"}, "--agent"},
      {{"--config", "/nonexistent/ring.toml"}, "/nonexistent/ring.toml"},
      {{"--agent", "a1 C", "stray"}, "stray"},
      {{"--max-connections-per-peer", "0"}, "--max-connections-per-peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const Parsed p = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<int>(p.result)) << "accepted";
    EXPECT_NE(std::get<int>(p.result), 0);
    EXPECT_THAT(p.err, StartsWith("vemo: "));
    EXPECT_THAT(p.err, HasSubstr(c.names));
    EXPECT_THAT(p.err, HasSubstr("--help"));
    EXPECT_EQ(p.out, "");
  }
}

TEST(ParseCommandLine, TakesRepeatedAgentsInOrderAndTheOtherSettings) {
  const Parsed p = parse({"--agent", "a1 Torvane.SampleAgent3 first=true next=a2", "--threads", "2",
                          "--run-for", "2.5", "--agent", "a2 Torvane.SampleAgent3 next=a1",
                          "--platform-name", "ring/VEMO", "--max-connections-per-peer", "8"});
  ASSERT_TRUE(std::holds_alternative<HostOptions>(p.result)) << p.err;
  const HostOptions& o = std::get<HostOptions>(p.result);
  EXPECT_THAT(o.agents, ElementsAre("a1 Torvane.SampleAgent3 first=true next=a2",
                                    "a2 Torvane.SampleAgent3 next=a1"));
  EXPECT_EQ(o.threads, 2u);
  EXPECT_EQ(o.runForSeconds, 2.5);
  EXPECT_EQ(o.platformName, "ring/VEMO");
  EXPECT_EQ(o.maxConnectionsPerPeer, 8u);
}

TEST(ParseCommandLine, LeavesUnsetSettingsUnset) {
  const Parsed p = parse({"--agent", "a1 C"});
  ASSERT_TRUE(std::holds_alternative<HostOptions>(p.result)) << p.err;
  const HostOptions& o = std::get<HostOptions>(p.result);
  EXPECT_FALSE(o.threads);
  EXPECT_FALSE(o.runForSeconds);
  EXPECT_FALSE(o.platformName);
  EXPECT_FALSE(o.maxConnectionsPerPeer);
  EXPECT_THAT(o.agents, ElementsAre("a1 C"));
}

TEST(ParseCommandLine, RunForZeroIsAccepted) {
  const Parsed p = parse({"--run-for", "0"});
  ASSERT_TRUE(std::holds_alternative<HostOptions>(p.result)) << p.err;
  EXPECT_EQ(std::get<HostOptions>(p.result).runForSeconds, 0.0);
}

TEST(ParseCommandLine, TakesTheDeliveryTimeoutAndTheReceiverCap) {
  const Parsed p = parse({"--delivery-timeout", "2.5", "--max-receivers", "8"});
  ASSERT_TRUE(std::holds_alternative<HostOptions>(p.result)) << p.err;
  const HostOptions& o = std::get<HostOptions>(p.result);
  EXPECT_EQ(o.deliveryTimeoutSeconds, 2.5);
  EXPECT_EQ(o.maxReceivers, 8u);
  const std::vector<std::vector<std::string>> refused = {
      {"--delivery-timeout", "-1"},
      {"--delivery-timeout", "soon"},
      {"--max-receivers", "0"},
      {"--no-transport", "--delivery-timeout", "1"}};
  for (const auto& words : refused) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Parsed bad = parse(words);
    ASSERT_TRUE(std::holds_alternative<int>(bad.result)) << "accepted";
    EXPECT_NE(std::get<int>(bad.result), 0);
  }
}

TEST(ParseConfig, TakesADeliveryTimeoutInPlatform) {
  EXPECT_EQ(parseConfig("[platform]\ndelivery-timeout = 10\n", "p.toml").deliveryTimeoutSeconds,
            10.0);
  EXPECT_EQ(parseConfig("[platform]\ndelivery-timeout = 0.5\n", "p.toml").deliveryTimeoutSeconds,
            0.5);
  EXPECT_FALSE(parseConfig("[platform]\nthreads = 2\n", "p.toml").deliveryTimeoutSeconds);
  for (const char* text :
       {"[platform]\ndelivery-timeout = -1\n", "[platform]\ndelivery-timeout = \"10\"\n"}) {
    SCOPED_TRACE(text);
    try {
      (void)parseConfig(text, "p.toml");
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_THAT(e.what(), HasSubstr("delivery-timeout"));
    }
  }
}

}  // namespace
}  // namespace vemo::host
