// --dump-config's text: a config file that reads back to the same settings
// and agents, with groups of numbered agents written as ranges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/ConfigDump.h"
#include "host/ConfigFile.h"

namespace vemo::host {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Dumps settings and agents as config text, parses that text and compares what comes back with
// what went in. A table of cases feeds one round trip, run with either reader; agents are compared
// as lines of text because std::any has no equality of its own. The parsed result is then dumped
// again and must give the same text. Two more tests look at the text itself: how unset settings
// appear in it, and how few entries a million numbered agents take.
std::shared_ptr<const core::Arguments> args(core::Arguments a) {
  return std::make_shared<const core::Arguments>(std::move(a));
}

// An argument as text with its type, to compare lists of std::any.
std::string shown(const std::any& a) {
  if (const auto* s = std::any_cast<std::string>(&a)) return "text " + *s;
  if (const auto* i = std::any_cast<std::int64_t>(&a)) return "integer " + std::to_string(*i);
  if (const auto* d = std::any_cast<double>(&a)) return "float " + std::to_string(*d);
  if (const auto* b = std::any_cast<bool>(&a)) return *b ? "bool true" : "bool false";
  return std::string("other ") + a.type().name();
}

// One line for each agent, such as "a1 Ring | text ring=5 | text first=true", so a failed
// comparison prints something readable. The argument list is dereferenced unchecked: an agent
// without arguments needs an empty list, not null.
std::vector<std::string> shownAgents(const std::vector<AgentEntry>& agents) {
  std::vector<std::string> out;
  for (const auto& a : agents) {
    std::string line = a.name + " " + std::string(a.className);
    for (const auto& arg : *a.arguments) line += " | " + shown(arg);
    out.push_back(line);
  }
  return out;
}

struct Case {
  const char* what;
  HostSettings settings;
  std::vector<AgentEntry> agents;
  unsigned entries;  // [[agents]] tables the dump should have
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"nothing given", {}, {}, 0});

  Case all{"every setting, in awkward text", {}, {}, 1};
  // The space after \x01 ends the hex escape, which would otherwise take in any hex digits that
  // follow it.
  all.settings.platformName = "quote\" back\\slash\nnew line\ttab \x01 ünï";
  all.settings.threads = 3;
  all.settings.runForSeconds = 1.0;
  all.settings.mailboxLimit = 100'000'000;
  all.settings.listen = "127.0.0.1:7788";
  all.settings.publicUrl = "http://host:7788/acc";
  all.settings.allow = std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"};
  all.settings.maxConnectionsPerPeer = 1;
  all.settings.deliveryTimeoutSeconds = 1e-5;
  all.settings.maxReceivers = 64;
  all.settings.noTransport = false;
  all.settings.admin = "127.0.0.1:0";
  all.settings.adminTokenFile = "/etc/vemo/token";
  all.settings.noAdmin = false;
  // 3.0 has to come back as a double: shown() gives "float 3.000000" for it but "integer 3" for an
  // int64_t, so a dump that wrote a bare 3 would fail here.
  all.agents.push_back(
      {"a\"1", "Ns.Cls", args({std::string("k=\"v\"\\"), std::int64_t{-7}, 2.5, true, 3.0})});
  out.push_back(std::move(all));

  Case groups{"groups of numbered agents", {}, {}, 0};
  groups.settings.runForSeconds = 0.25;
  groups.settings.noAdmin = true;
  const auto ring = args({std::string("ring=5")});
  // The extra argument keeps a1 out of the group that follows, though its number is next to
  // theirs.
  groups.agents.push_back({"a1", "Ring", args({std::string("ring=5"), std::string("first=true")})});
  for (int i = 2; i <= 5; ++i) groups.agents.push_back({"a" + std::to_string(i), "Ring", ring});
  // Equal lists that are not shared still make one group.
  for (int i = 8; i <= 10; ++i)
    groups.agents.push_back({"r2d" + std::to_string(i) + "x", "Ring", args({std::string("x")})});
  // Carries on the numbers and the arguments of r2d8x to r2d10x, so the class alone has to end
  // that group. In these names the number that counts up is the last one, with text on both sides.
  groups.agents.push_back({"r2d11x", "Other", args({std::string("x")})});  // another class
  groups.agents.push_back({"r2d12x", "Other", args({std::string("y")})});  // other arguments
  groups.agents.push_back({"b01", "Ring", ring});  // leading zeros: not as a range writes them
  groups.agents.push_back({"b02", "Ring", ring});
  groups.agents.push_back({"c{i}1", "Ring", ring});  // a name holding {i} stays literal
  groups.agents.push_back({"c{i}2", "Ring", ring});
  groups.agents.push_back({"d0", "Ring", ring});
  groups.agents.push_back({"d1", "Ring", ring});
  groups.agents.push_back({"d3", "Ring", ring});  // a gap ends the group
  groups.agents.push_back({"plain", "Ring", args({})});
  // a1, a2..a5, r2d8x..r2d10x, r2d11x, r2d12x, b01, b02, c{i}1, c{i}2, d0..d1, d3, plain
  groups.entries = 12;
  out.push_back(std::move(groups));
  return out;
}

// Counts matches anywhere in the text, comments and quoted values included, so a dump without
// agents may not even mention the header it is searched for.
unsigned count(const std::string& text, const std::string& what) {
  unsigned n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DumpConfig, ReadsBackToTheSameSettingsAndAgentsWithEitherReader) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string dumped = dumpConfig(c.settings, c.agents);
    SCOPED_TRACE(dumped);
    EXPECT_EQ(count(dumped, "[[agents]]"), c.entries);
    for (const auto reader : {ConfigReader::Any, ConfigReader::Toml}) {
      const ConfigFile back = parseConfig(dumped, "dump.toml", reader);
      EXPECT_EQ(shownAgents(back.agents), shownAgents(c.agents));
      EXPECT_EQ(back.settings.platformName, c.settings.platformName);
      EXPECT_EQ(back.settings.runForSeconds, c.settings.runForSeconds);
      EXPECT_EQ(back.settings.allow, c.settings.allow);
      EXPECT_EQ(back.settings.noAdmin, c.settings.noAdmin);
      // Covers the settings not compared above, such as the mailbox limit or the delivery timeout:
      // a value lost or changed in reading would alter the second dump.
      EXPECT_EQ(dumpConfig(back.settings, back.agents), dumped);
    }
  }
}

TEST(DumpConfig, NamesUnsetSettingsInCommentsAndTheTokenFileByItsPath) {
  HostSettings s;
  s.threads = 2;
  s.adminTokenFile = "/run/secrets/token";
  const std::string dumped = dumpConfig(s, {}, {"/opt/lib/libmine.so"});
  // The leading newline ties the match to the start of a line, so a setting that is merely
  // mentioned in a comment does not pass.
  EXPECT_THAT(dumped, HasSubstr("\nthreads = 2\n"));
  EXPECT_THAT(dumped, HasSubstr("\nadmin-token-file = \"/run/secrets/token\"\n"));
  EXPECT_THAT(dumped, HasSubstr("\n# listen is not set: "));
  EXPECT_THAT(dumped, HasSubstr("# Also loads --load /opt/lib/libmine.so\n"));
  EXPECT_THAT(dumped, Not(HasSubstr("\nlisten =")));
}

TEST(DumpConfig, AMillionAgentsOfOneGroupAreOneEntry) {
  std::vector<AgentEntry> agents;
  const auto shared = args({std::string("ring=1000000")});
  agents.push_back({"a1", "Ring", args({std::string("ring=1000000"), std::string("first=true")})});
  // Every agent from a2 on points to the same argument list. With a1 apart for its extra argument,
  // two entries are expected: a1 and the range from 2 to 1000000.
  for (int i = 2; i <= 1'000'000; ++i) agents.push_back({"a" + std::to_string(i), "Ring", shared});
  const std::string dumped = dumpConfig({}, agents);
  EXPECT_EQ(count(dumped, "[[agents]]"), 2U);
  EXPECT_THAT(dumped, HasSubstr("name = \"a{i}\"\nrange = [2, 1000000]\n"));
  EXPECT_EQ(parseConfig(dumped, "dump.toml").agents.size(), agents.size());
}

}  // namespace
}  // namespace vemo::host
