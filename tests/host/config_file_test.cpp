// The agents and settings the host is given: --agent texts and config files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "host/AgentEntry.h"
#include "host/ConfigFile.h"
#include "host/UsageError.h"

namespace vemo::host {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Hands agent texts and config files to the parser and checks the agents, settings and refusals
// that come back. Arguments arrive as std::any, so they are turned into strings first, and one of
// another type becomes a marked text that fails the comparison instead of throwing. Refusals are
// expected as UsageError and caught in the test, because the message matters as much as the throw.
// Where agents should share a class name or an argument list, addresses are compared, not
// contents.
std::vector<std::string> texts(const core::Arguments& arguments) {
  std::vector<std::string> out;
  for (const auto& a : arguments) {
    const auto* s = std::any_cast<std::string>(&a);
    out.push_back(s != nullptr ? *s : std::string("<not std::string: ") + a.type().name() + ">");
  }
  return out;
}

// Keeps the order of the agents, so that one ElementsAre checks their number, names and order
// together.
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
  // Runs of spaces, tabs and newlines count as one separator, and those at either end count for
  // nothing: the second text yields a1, C and two arguments, with no empty ones between the two
  // tabs.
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
    // The list has to exist even for "a1 C", which gives no arguments; the next check dereferences
    // it.
    ASSERT_NE(agent.arguments, nullptr);
    EXPECT_THAT(texts(*agent.arguments), ElementsAreArray(c.args));
  }
}

TEST(ParseAgentOption, RefusesFewerThanTwoWordsQuotingTheText) {
  for (const char* text : {"", "   ", "a1", " a1 "}) {
    SCOPED_TRACE(text);
    try {
      parseAgentOption(text);
      // Reached when nothing was thrown. It records the failure and lets the loop go on to the
      // next text.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      // The text is looked for between quotes exactly as given, so for " a1 " the message has to
      // keep the outer spaces.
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
  // Settings are optionals. One that the file does not mention has to stay unset, not be filled
  // with a default by the parser.
  EXPECT_FALSE(c.settings.platformName);
  EXPECT_FALSE(c.settings.threads);
  // An ASSERT, because the lines below index the list and would read past its end if it were
  // empty.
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
  // An optional compared with a plain value is equal only when it is set, so this also checks that
  // the key was read.
  EXPECT_EQ(c.settings.platformName, "ring/VEMO");
  EXPECT_EQ(c.settings.threads, 4u);
  // Both ends of a range belong to it: [2, 4] gives a2, a3 and a4, and [7, 7] gives the single
  // n7.x, with the text after {i} kept.
  EXPECT_THAT(names(c), ElementsAre("a1", "a2", "a3", "a4", "n7.x"));
  EXPECT_THAT(texts(*c.agents[0].arguments), ElementsAre("first=true", "ring=4"));
  // Indexes 1 to 3 are a2 to a4, the agents of the one range entry.
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(c.agents[i].className, "Torvane.SampleAgent3");
    // One text of the class name for all of them, and for a1 of its own entry.
    EXPECT_EQ(c.agents[i].className.data(), c.agents[0].className.data()) << c.agents[i].name;
    // Compares the pointers: a range holds one argument list however many agents it expands to, so
    // equal copies would fail.
    EXPECT_EQ(c.agents[i].arguments.get(), c.agents[1].arguments.get()) << c.agents[i].name;
  }
  // a1 comes from an entry of its own, with different arguments, and so has a list of its own.
  EXPECT_NE(c.agents[0].arguments.get(), c.agents[1].arguments.get());
  EXPECT_THAT(texts(*c.agents[1].arguments), ElementsAre("ring=4"));
  EXPECT_EQ(c.agents[4].className, "Other");
}

TEST(InternClassName, KeepsOneTextPerName) {
  // The argument is a temporary that is gone after this statement, so the view returned has to
  // point at text kept elsewhere; the lines below still read it.
  const std::string_view a = internClassName(std::string("vemo.test.Interned"));
  EXPECT_EQ(a, "vemo.test.Interned");
  EXPECT_EQ(internClassName("vemo.test.Interned").data(), a.data());
  // The command-line path has to end at the same stored text as a direct call, not at a view into
  // the option's own text.
  EXPECT_EQ(parseAgentOption("x1 vemo.test.Interned k=v").className.data(), a.data());
  const std::string_view other = internClassName("vemo.test.Interned2");
  EXPECT_EQ(other, "vemo.test.Interned2");
  // The longer name begins with the shorter one but still needs a text of its own.
  EXPECT_NE(other.data(), a.data());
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
  // any_cast wants the exact type and throws std::bad_any_cast for any other, so an integer kept
  // as int would not pass as std::int64_t. The type is checked first to fail with a clearer
  // message.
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
  EXPECT_FALSE(c.settings.platformName);
}

// Each refusal names the file and the line of the offending key or value
// (of the entry, for what is missing from it), and says what is wrong. The
// faulty section always starts on line 4.
TEST(ParseConfig, RefusesMistakesNamingFileAndLine) {
  // One faulty text and the refusal expected for it.
  struct Case {
    const char* what;
    const char* body;  // from line 4 on
    // Pieces the message has to contain. Left empty where the text is not valid TOML, so that only
    // the file and line are checked.
    std::vector<std::string> says;
    // The default is the line of the section's header. A case sets its own when a later line is to
    // be named: `klass` is the third line of its body, so 4 + 2 = 6.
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
      {"unknown key",
       "[[agents]]\nname = \"a1\"\nklass = \"C\"\nclass = \"C\"\n",
       {"\"klass\"", "did you mean `class`?"},
       6},
      {"unknown key, nothing like it",
       "[[agents]]\nname = \"a1\"\nclass = \"C\"\ncolour = \"red\"\n",
       {"\"colour\" in an agent entry"},
       7},
      {"missing class", "[[agents]]\nname = \"a1\"\nargs = []\n", {"\"a1\"", "class"}},
      {"empty class", "[[agents]]\nname = \"a1\"\nclass = \"\"\n", {"\"a1\"", "class"}},
      {"missing name", "[[agents]]\nclass = \"C\"\n", {"name"}},
      {"args not a list", "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = \"x=1\"\n", {"args"}},
      {"nested args", "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [[1]]\n", {"argument"}, 7},
      {"threads 0", "[platform]\nthreads = 0\n", {"threads"}, 5},
      {"threads text", "[platform]\nthreads = \"4\"\n", {"threads"}, 5},
      {"platform name not text", "[platform]\nname = 7\n", {"name"}, 5},
      {"unknown section", "[plattform]\nname = \"p\"\n", {"\"plattform\"", "`platform`"}},
      {"unknown platform key", "[platform]\nthreds = 2\n", {"\"threds\"", "`threads`"}, 5},
      {"run-for negative", "[platform]\nrun-for = -1\n", {"run-for"}, 5},
      {"run-for text", "[platform]\nrun-for = \"10\"\n", {"run-for"}, 5},
      {"mailbox-limit 0", "[platform]\nmailbox-limit = 0\n", {"mailbox-limit", "from 1"}, 5},
      {"listen not text", "[platform]\nlisten = 7788\n", {"listen"}, 5},
      {"allow not texts", "[platform]\nallow = [\"::1/128\", 8]\n", {"allow"}, 5},
      {"no-transport not a boolean", "[platform]\nno-transport = \"yes\"\n", {"no-transport"}, 5},
      {"no-transport with listen",
       "[platform]\nno-transport = true\nlisten = \"127.0.0.1:7001\"\n",
       {"no-transport", "listen"}},
  };
  for (const auto& c : cases) {
    // Either reader has to refuse each text with the same line and the same key words, so a change
    // to one of them cannot drift from the other unnoticed.
    for (const ConfigReader reader : {ConfigReader::Any, ConfigReader::Toml}) {
      SCOPED_TRACE(std::string(c.what) + (reader == ConfigReader::Toml ? " (toml++)" : ""));
      const std::string text = std::string("# ring\n# of\n# agents\n") + c.body;
      try {
        const ConfigFile config = parseConfig(text, "conf/ring.toml", reader);
        ADD_FAILURE() << "accepted, " << config.agents.size() << " agents";
      } catch (const UsageError& e) {
        EXPECT_THAT(e.what(), StartsWith("conf/ring.toml:" + std::to_string(c.line) + ":"));
        for (const auto& s : c.says) EXPECT_THAT(e.what(), HasSubstr(s));
      }
    }
  }
}

TEST(ParseConfig, PlatformTakesEverySetting) {
  const ConfigFile c = parseConfig(R"(
[platform]
name = "ring/VEMO"
threads = 3
run-for = 2.5
mailbox-limit = 50
listen = "127.0.0.1:7001"
public-url = "http://ring:7001/acc"
allow = ["10.0.0.0/8", "::1/128"]
max-connections-per-peer = 16
delivery-timeout = 10
max-receivers = 7
no-transport = false
)",
                                   "p.toml");
  const HostSettings& s = c.settings;
  EXPECT_EQ(s.platformName, "ring/VEMO");
  EXPECT_EQ(s.threads, 3u);
  EXPECT_EQ(s.runForSeconds, 2.5);
  EXPECT_EQ(s.mailboxLimit, 50u);
  EXPECT_EQ(s.listen, "127.0.0.1:7001");
  EXPECT_EQ(s.publicUrl, "http://ring:7001/acc");
  ASSERT_TRUE(s.allow);
  EXPECT_THAT(*s.allow, ElementsAre("10.0.0.0/8", "::1/128"));
  EXPECT_EQ(s.maxConnectionsPerPeer, 16u);
  // The file gives the whole number 10, which a setting held in seconds as a double has to accept
  // as well as 2.5.
  EXPECT_EQ(s.deliveryTimeoutSeconds, 10.0);
  EXPECT_EQ(s.maxReceivers, 7u);
  // Not the same as unset: an empty optional does not equal false. The file also sets `listen`,
  // which is refused only together with no-transport = true.
  EXPECT_EQ(s.noTransport, false);
  // Whole seconds, a single network and the flag set.
  const ConfigFile d = parseConfig("[platform]\nrun-for = 10\nallow = \"10.0.0.0/8\"\n", "p.toml");
  EXPECT_EQ(d.settings.runForSeconds, 10.0);
  ASSERT_TRUE(d.settings.allow);
  // A single text in place of a list is read as a list of one.
  EXPECT_THAT(*d.settings.allow, ElementsAre("10.0.0.0/8"));
  EXPECT_EQ(parseConfig("[platform]\nno-transport = true\n", "p.toml").settings.noTransport, true);
}

// Many separate entries: every one is kept, in order (the parse was once
// quadratic in their number).
TEST(ParseConfig, ManyEntriesAndRangesKeepTheirOrder) {
  std::string text;
  for (int i = 1; i <= 2000; ++i) {
    text += "[[agents]]\nname = \"a" + std::to_string(i) + "\"\nclass = \"C\"\n";
    // After every hundredth entry comes a range of three, 20 ranges in all, so the total is 2000 +
    // 60 = 2060 agents.
    if (i % 100 == 0) {
      text +=
          "[[agents]]\nname = \"r" + std::to_string(i) + "-{i}\"\nrange = [1, 3]\nclass = \"C\"\n";
    }
  }
  const ConfigFile c = parseConfig(text, "many.toml");
  ASSERT_EQ(c.agents.size(), 2000u + 20u * 3u);
  EXPECT_EQ(c.agents[0].name, "a1");
  EXPECT_EQ(c.agents[99].name, "a100");
  // a100 sits at index 99, so its range fills 100 to 102 and a101 moves to 103. Ranges have to
  // expand where they stand in the file, not at its end.
  EXPECT_EQ(c.agents[100].name, "r100-1");
  EXPECT_EQ(c.agents[102].name, "r100-3");
  EXPECT_EQ(c.agents[103].name, "a101");
  EXPECT_EQ(c.agents.back().name, "r2000-3");
}

TEST(LoadConfig, RefusesAFileThatCannotBeReadNamingIt) {
  try {
    loadConfig("/nonexistent/ring.toml");
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    // There is no line to name here, so the path may stand anywhere in the message.
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/ring.toml"));
  }
}

}  // namespace
}  // namespace vemo::host
