// The host's command line, and how its settings combine with a file's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ConfigFile.h"
#include "host/HostOptions.h"

namespace vemo::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The command line, with what the parser writes kept out of the test log.
struct Parsed {
  // Holds either the options or, when the program should end at once, its exit status as an int.
  ParseResult result;
  std::string out;
  std::string err;
};

// Runs parseCommandLine on the given words and returns its result with everything it wrote. The
// program name is put in front, because argv[0] is not an option.
Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "vemo");
  std::vector<const char*> argv;
  // argv points into the strings of words, so words must not change from here until the parse is
  // over.
  for (const auto& w : words) argv.push_back(w.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both captures have to be running before this call and are ended right after it. GoogleTest
  // allows one capture per stream at a time, so leaving one open would break the next call of
  // parse.
  ParseResult r = parseCommandLine(static_cast<int>(argv.size()), argv.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(r), std::move(out), std::move(err)};
}

TEST(ParseCommandLine, HelpAndVersionExitAtOnceWithZero) {
  const Parsed help = parse({"--help"});
  // Checked with ASSERT because std::get throws if the variant holds the other type.
  ASSERT_TRUE(std::holds_alternative<int>(help.result));
  EXPECT_EQ(std::get<int>(help.result), 0);
  // Every option, the exit codes and where the rest is written down; no
  // validator text glued to the value names.
  for (const auto& setting : hostSettings()) EXPECT_THAT(help.out, HasSubstr(setting.option));
  // The blank after FILE and PATH is part of the check: the value name must be followed by a
  // space, not by more text.
  for (const char* text : {"--agent", "--config FILE ", "--load PATH ", "Exit status: 0",
                           "2 for a usage", "1 when an", "load without", "README.md"}) {
    EXPECT_THAT(help.out, HasSubstr(text));
  }
  for (const char* text : {"FILE:", "PATH:", "Excludes"}) {
    EXPECT_THAT(help.out, Not(HasSubstr(text)));
  }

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
  // Each row pairs a command line with text the message must contain. The rows cover unknown
  // options, values out of range or not numbers, missing values, files that do not exist, stray
  // words and options that exclude each other.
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
      {{"--threds", "2"}, "unknown option --threds (did you mean `--threads`?)"},
      {{"--run-for=3", "--no-transprot"}, "did you mean `--no-transport`?"},
      {{"--mailbox-limit", "0"}, "--mailbox-limit"},
      {{"--max-connections-per-peer", "0"}, "--max-connections-per-peer"},
      {{"--delivery-timeout", "-1"}, "--delivery-timeout"},
      {{"--max-receivers", "0"}, "--max-receivers"},
      {{"--no-transport", "--delivery-timeout", "3"}, "--no-transport cannot be given with"},
      {{"--no-transport", "--listen", "127.0.0.1:7001"}, "--no-transport cannot be given with"},
      {{"--load", "/nonexistent/libx.so"}, "/nonexistent/libx.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // A refusal comes back as a status and does not end the process, so one test can go through
    // all rows.
    const Parsed p = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<int>(p.result)) << "accepted";
    EXPECT_NE(std::get<int>(p.result), 0);
    EXPECT_THAT(p.err, StartsWith("vemo: "));
    EXPECT_THAT(p.err, HasSubstr(c.names));
    EXPECT_THAT(p.err, HasSubstr("--help"));
    // Messages go to standard error alone, so output piped elsewhere stays empty after a refusal.
    EXPECT_EQ(p.out, "");
  }
}

TEST(ParseCommandLine, TakesRepeatedAgentsInOrderAndTheOtherSettings) {
  // Each agent is a single command-line word with blanks inside. The options between the two do
  // not affect their order.
  const Parsed p =
      parse({"--agent", "a1 Torvane.SampleAgent3 first=true next=a2", "--threads", "2", "--run-for",
             "2.5", "--agent", "a2 Torvane.SampleAgent3 next=a1", "--platform-name", "ring/VEMO"});
  ASSERT_TRUE(std::holds_alternative<HostOptions>(p.result)) << p.err;
  const HostOptions& o = std::get<HostOptions>(p.result);
  // The texts are kept as given, not yet split into name, class and arguments.
  EXPECT_THAT(o.agents, ElementsAre("a1 Torvane.SampleAgent3 first=true next=a2",
                                    "a2 Torvane.SampleAgent3 next=a1"));
  EXPECT_EQ(o.settings.threads, 2u);
  EXPECT_EQ(o.settings.runForSeconds, 2.5);
  EXPECT_EQ(o.settings.platformName, "ring/VEMO");
}

TEST(ParseCommandLine, TakesEverySetting) {
  const Parsed p = parse({"--platform-name",
                          "p/VEMO",
                          "--threads",
                          "3",
                          "--run-for",
                          "1.5",
                          "--mailbox-limit",
                          "9",
                          "--listen",
                          "127.0.0.1:7001",
                          "--public-url",
                          "http://p:7001/acc",
                          "--allow",
                          "10.0.0.0/8",
                          "--allow",
                          "::1/128",
                          "--max-connections-per-peer",
                          "8",
                          "--delivery-timeout",
                          "2.5",
                          "--max-receivers",
                          "5"});
  ASSERT_TRUE(std::holds_alternative<HostOptions>(p.result)) << p.err;
  const HostSettings& s = std::get<HostOptions>(p.result).settings;
  EXPECT_EQ(s.platformName, "p/VEMO");
  EXPECT_EQ(s.threads, 3u);
  EXPECT_EQ(s.runForSeconds, 1.5);
  EXPECT_EQ(s.mailboxLimit, 9u);
  EXPECT_EQ(s.listen, "127.0.0.1:7001");
  EXPECT_EQ(s.publicUrl, "http://p:7001/acc");
  ASSERT_TRUE(s.allow);
  // A repeated --allow adds to the list instead of replacing it, and the order is kept.
  EXPECT_THAT(*s.allow, ElementsAre("10.0.0.0/8", "::1/128"));
  EXPECT_EQ(s.maxConnectionsPerPeer, 8u);
  EXPECT_EQ(s.deliveryTimeoutSeconds, 2.5);
  EXPECT_EQ(s.maxReceivers, 5u);
  // The flag was not given, so nothing is set. It needs a parse of its own below because it cannot
  // be combined with --listen or --delivery-timeout.
  EXPECT_FALSE(s.noTransport);
  const Parsed q = parse({"--no-transport"});
  ASSERT_TRUE(std::holds_alternative<HostOptions>(q.result)) << q.err;
  EXPECT_EQ(std::get<HostOptions>(q.result).settings.noTransport, true);
}

// What the command line gives wins; the rest comes from the file.
TEST(HostSettings, TheCommandLineOverridesTheFile) {
  const Parsed p = parse({"--threads", "3", "--allow", "10.0.0.0/8"});
  ASSERT_TRUE(std::holds_alternative<HostOptions>(p.result)) << p.err;
  // A copy, since p is const and fillFrom changes the settings it is called on.
  HostSettings s = std::get<HostOptions>(p.result).settings;
  // Fills in only what is still unset, so the command line has to be parsed first and the file's
  // settings added afterwards.
  s.fillFrom(parseConfig(R"(
[platform]
threads = 2
name = "file/VEMO"
allow = ["192.168.0.0/16"]
mailbox-limit = 7
)",
                         "p.toml")
                 .settings);
  EXPECT_EQ(s.threads, 3u);
  EXPECT_EQ(s.platformName, "file/VEMO");
  ASSERT_TRUE(s.allow);
  EXPECT_THAT(*s.allow, ElementsAre("10.0.0.0/8"));
  EXPECT_EQ(s.mailboxLimit, 7u);
  // Given in neither place, so it stays unset after the merge.
  EXPECT_FALSE(s.listen);
}

TEST(ParseCommandLine, LeavesUnsetSettingsUnset) {
  const Parsed p = parse({"--agent", "a1 C"});
  ASSERT_TRUE(std::holds_alternative<HostOptions>(p.result)) << p.err;
  const HostOptions& o = std::get<HostOptions>(p.result);
  // Tests whether a value is present, not what it is. A default filled in at this stage would look
  // like a given value and keep the file's setting from being used.
  EXPECT_FALSE(o.settings.threads);
  EXPECT_FALSE(o.settings.runForSeconds);
  EXPECT_FALSE(o.settings.platformName);
  EXPECT_THAT(o.agents, ElementsAre("a1 C"));
}

TEST(ParseCommandLine, RunForZeroIsAccepted) {
  const Parsed p = parse({"--run-for", "0"});
  ASSERT_TRUE(std::holds_alternative<HostOptions>(p.result)) << p.err;
  // Zero is a value of its own and differs from unset: an empty optional would not compare equal
  // to 0.0.
  EXPECT_EQ(std::get<HostOptions>(p.result).settings.runForSeconds, 0.0);
}

}  // namespace
}  // namespace vemo::host
