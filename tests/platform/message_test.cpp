// Agent identifiers and ACL messages as values: names, performatives,
// content, replies, copies and user-defined parameters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/Aid.h"
#include "support/ManualPlatform.h"
#include "vemo/core/AID.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::lang::acl {
namespace {

using core::AID;
using ::testing::ElementsAre;
using ::testing::Pair;

using testing::aid;

// AID and ACLMessage are checked as values: how they are built, compared, copied and changed,
// mostly without a running platform. The exception is NamesInSetup, an agent that records the
// names it builds while the platform runs its setup. For messages, everyParameter supplies a
// filled-in original; the copy tests compare it getter by getter through expectSameParameters as
// well as with ==, and another test shows that == notices changes. The reply tests start from the
// same message and clear or extend its reply-to list to steer where the reply goes.
TEST(AID, SplitsTheNameAtTheLastAt) {
  struct Case {
    const char* name;
    const char* local;
    const char* platform;
  };
  // The split is at the last '@', so "x@y@z" has the local name "x@y" and the platform "z". Either
  // side may be empty, as in "a1@" and "@p", and a name without '@' is all local.
  const Case cases[] = {
      {"a1@host-12/VEMO", "a1", "host-12/VEMO"},
      {"pingAgent@localhost:1099/VEMO", "pingAgent", "localhost:1099/VEMO"},
      {"x@y@z", "x@y", "z"},
      {"solo", "solo", ""},
      {"a1@", "a1", ""},
      {"@p", "", "p"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With true the name is taken as complete, so "solo" stays as it is and has an empty platform
    // name.
    const AID a(c.name, true);
    EXPECT_EQ(a.getName(), c.name);
    EXPECT_EQ(a.getLocalName(), c.local);
    EXPECT_EQ(a.getPlatformName(), c.platform);
  }
}

TEST(AID, LocalNameOutsideAgentCodeGetsNoPlatform) {
  // With false the name is local and would be completed inside agent code. No agent is running
  // here, so there is no platform to append.
  const AID a("a2", false);
  EXPECT_EQ(a.getName(), "a2");
  EXPECT_EQ(a.getPlatformName(), "");
}

// Inside agent code a local name is completed with the agent's platform.
class NamesInSetup final : public core::Agent {
 public:
  // The names are built here because the completion depends on which agent is running at that
  // moment. They are kept in fields so that the test can read them after setup has returned.
  void setup() override {
    local = AID("peer", false).getName();
    // The platform in this name differs from the agent's own, so a completion applied by mistake
    // would show.
    global = AID("peer@elsewhere", true).getName();
  }
  std::string local;
  std::string global;
};

TEST(AID, LocalNameInsideAgentCodeGetsTheAgentsPlatform) {
  vemo::testing::ManualPlatform p(0, 1, "home/VEMO");
  // add returns a reference to the agent inside the platform, so the agent's fields are read while
  // `p` is still alive.
  auto& agent = p.add<NamesInSetup>("a1");
  // The agent must be started and the platform run before the fields are read; until setup has run
  // they are empty strings.
  p.platform.startAgents();
  p.runFor(1);
  EXPECT_EQ(agent.local, "peer@home/VEMO");
  EXPECT_EQ(agent.global, "peer@elsewhere");
  // Back outside agent code, no platform is appended again.
  EXPECT_EQ(AID("peer", false).getName(), "peer");
}

TEST(AID, AddressesKeepTheirOrderAndTakePartInEquality) {
  AID a = aid("b@p", {"http://one/acc", "http://two/acc"});
  EXPECT_THAT(a.getAddressesArray(), ElementsAre("http://one/acc", "http://two/acc"));
  // Order counts: the same two addresses the other way round make a different identifier, and so
  // does the same name without addresses.
  EXPECT_NE(a, aid("b@p", {"http://two/acc", "http://one/acc"}));
  EXPECT_NE(a, aid("b@p"));
  EXPECT_EQ(a, aid("b@p", {"http://one/acc", "http://two/acc"}));
  a.clearAllAddresses();
  EXPECT_TRUE(a.getAddressesArray().empty());
  EXPECT_EQ(a, aid("b@p"));
  // An identifier that has lost its addresses still has its name, so it is not empty. Only the
  // default-constructed one is.
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(AID().empty());
}

// Copies share their addresses and resolvers; changing one copy, or
// sharing another identifier's addresses, never changes what the others hold.
TEST(AID, CopiesShareLinksButAChangeStaysWithTheChangedCopy) {
  AID original = aid("b@p", {"http://one/acc"});
  original.addResolvers(aid("r@p", {"http://r/acc"}));
  AID copy = original;
  // Comparing the addresses of the returned vectors, not their contents, is what tells sharing
  // from copying. It relies on the getter returning a reference to the stored list.
  EXPECT_EQ(&copy.getAddressesArray(), &original.getAddressesArray());  // shared, not copied
  // This is the first write to a shared list, so the copy must get a list of its own before the
  // new address goes in.
  copy.addAddresses("http://two/acc");
  EXPECT_EQ(original.getAddressesArray(), std::vector<std::string>{"http://one/acc"});
  EXPECT_EQ(copy.getAddressesArray(),
            (std::vector<std::string>{"http://one/acc", "http://two/acc"}));
  EXPECT_NE(copy, original);

  // Cleared addresses keep the resolvers, in the cleared copy only.
  AID cleared = original;
  cleared.clearAllAddresses();
  EXPECT_TRUE(cleared.getAddressesArray().empty());
  // ASSERT stops the test here, because the next line would index an empty vector.
  ASSERT_EQ(cleared.getResolversArray().size(), 1u);
  EXPECT_EQ(cleared.getResolversArray()[0].getName(), "r@p");
  EXPECT_EQ(original.getAddressesArray().size(), 1u);

  // Shared addresses equal copied ones; resolvers of the receiver stay.
  const AID platform = aid("ams@p", {"http://p/acc", "http://q/acc"});
  AID plain("x@p", true);
  plain.shareAddresses(platform);
  EXPECT_EQ(plain, aid("x@p", {"http://p/acc", "http://q/acc"}));
  AID withResolver = original;
  // Sharing replaces the address list rather than adding to it: the one address taken over from
  // `original` is gone afterwards, and the two of `platform` stand in its place.
  withResolver.shareAddresses(platform);
  EXPECT_EQ(withResolver.getAddressesArray(), platform.getAddressesArray());
  EXPECT_EQ(withResolver.getResolversArray().size(), 1u);
  // `withResolver` began as a copy sharing this list, so replacing its addresses must not reach
  // back to the original.
  EXPECT_EQ(original.getAddressesArray(), std::vector<std::string>{"http://one/acc"});
}

TEST(Performative, EveryCodeRoundTripsThroughItsName) {
  // The set holds views, not strings, so it relies on performativeName returning text that
  // outlives the call.
  std::set<std::string_view> names;
  // Valid codes run from 0 to 21 without gaps, which makes the 22 distinct names expected below. A
  // performative added at the end needs both numbers raised.
  for (int code = 0; code <= 21; ++code) {
    SCOPED_TRACE(code);
    const std::string_view name = ACLMessage::performativeName(code);
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(ACLMessage::performativeCode(name), code);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 22u) << "two codes share a name";
}

TEST(Performative, NamesMatchTheirConstants) {
  // The round trip above would still hold if two names were swapped in both directions of the
  // lookup. These pairs tie the names to the constants.
  const std::pair<int, const char*> cases[] = {
      {ACLMessage::ACCEPT_PROPOSAL, "accept-proposal"},
      {ACLMessage::CFP, "cfp"},
      {ACLMessage::INFORM, "inform"},
      {ACLMessage::INFORM_IF, "inform-if"},
      {ACLMessage::INFORM_REF, "inform-ref"},
      {ACLMessage::NOT_UNDERSTOOD, "not-understood"},
      {ACLMessage::QUERY_REF, "query-ref"},
      {ACLMessage::REJECT_PROPOSAL, "reject-proposal"},
      {ACLMessage::REQUEST_WHENEVER, "request-whenever"},
      {ACLMessage::SUBSCRIBE, "subscribe"},
      {ACLMessage::PROXY, "proxy"},
      {ACLMessage::PROPAGATE, "propagate"},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ACLMessage::performativeName(code), name);
  }
}

TEST(Performative, NameLookupIgnoresCaseAndRejectsEverythingElse) {
  // Case is ignored but the whole name must match. "infor" and "informx" would pass a prefix
  // comparison, and the blanks around "inform" are not trimmed. "unknown" is not a name, although
  // UNKNOWN is the result of a failed lookup.
  const std::pair<const char*, int> cases[] = {
      {"QUERY-REF", ACLMessage::QUERY_REF}, {"Inform", ACLMessage::INFORM},
      {"pRoPaGaTe", ACLMessage::PROPAGATE}, {"", ACLMessage::UNKNOWN},
      {"inform ", ACLMessage::UNKNOWN},     {" inform", ACLMessage::UNKNOWN},
      {"query_ref", ACLMessage::UNKNOWN},   {"informx", ACLMessage::UNKNOWN},
      {"infor", ACLMessage::UNKNOWN},       {"unknown", ACLMessage::UNKNOWN},
  };
  for (const auto& [name, code] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ACLMessage::performativeCode(name), code);
  }
  // Codes on both sides of the range 0 to 21 give an empty name instead of reading past the names.
  for (int code : {ACLMessage::UNKNOWN, -2, 22, 1000}) {
    EXPECT_EQ(ACLMessage::performativeName(code), "") << code;
  }
}

TEST(ACLMessage, AbsentContentDiffersFromEmptyContent) {
  ACLMessage absent(ACLMessage::INFORM);
  EXPECT_FALSE(absent.hasContent());
  // getContent returns an empty string for absent content as well, so hasContent is the one way to
  // tell the two apart.
  EXPECT_EQ(absent.getContent(), "");

  ACLMessage empty(ACLMessage::INFORM);
  empty.setContent("");
  EXPECT_TRUE(empty.hasContent());
  EXPECT_EQ(empty.getContent(), "");
  EXPECT_NE(absent, empty);

  // Clearing goes back to absent, not to empty, which is why the two messages compare equal again.
  empty.clearContent();
  EXPECT_FALSE(empty.hasContent());
  EXPECT_EQ(absent, empty);
}

// A message with every parameter set, each to a distinct value.
ACLMessage everyParameter() {
  ACLMessage m(ACLMessage::QUERY_REF);
  m.setSender(aid("alice@pa", {"http://a/acc"}));
  m.addReceiver(aid("bob@pb", {"http://b/acc"}));
  m.addReceiver(aid("carol@pc"));
  // With this entry a reply does not go to the sender; a test that wants the sender as receiver
  // has to clear the list first.
  m.addReplyTo(aid("dave@pd"));
  m.setContent("(content \"x\")");
  m.setLanguage("fipa-sl");
  m.setEncoding("utf-8");
  m.setOntology("ring");
  m.setProtocol("fipa-request");
  m.setConversationId("conv-1");
  m.setReplyWith("rw-1");
  m.setInReplyTo("irt-0");
  m.setReplyBy("20261222T150000000Z");
  m.addUserDefinedParameter("X-one", "1");
  m.addUserDefinedParameter("X-two", "2");
  return m;
}

// Comparing one getter at a time names the parameter that differs and does not depend on the
// operator under test. A parameter added to ACLMessage needs a line here and a value in
// everyParameter, or a copy could lose it unnoticed.
void expectSameParameters(const ACLMessage& a, const ACLMessage& b) {
  EXPECT_EQ(a.getPerformative(), b.getPerformative());
  EXPECT_EQ(a.getSender(), b.getSender());
  EXPECT_EQ(a.getReceivers(), b.getReceivers());
  EXPECT_EQ(a.getReplyTo(), b.getReplyTo());
  // Both content checks are needed, since absent and empty content read the same through
  // getContent.
  EXPECT_EQ(a.hasContent(), b.hasContent());
  EXPECT_EQ(a.getContent(), b.getContent());
  EXPECT_EQ(a.getLanguage(), b.getLanguage());
  EXPECT_EQ(a.getEncoding(), b.getEncoding());
  EXPECT_EQ(a.getOntology(), b.getOntology());
  EXPECT_EQ(a.getProtocol(), b.getProtocol());
  EXPECT_EQ(a.getConversationId(), b.getConversationId());
  EXPECT_EQ(a.getReplyWith(), b.getReplyWith());
  EXPECT_EQ(a.getInReplyTo(), b.getInReplyTo());
  EXPECT_EQ(a.getReplyBy(), b.getReplyBy());
  EXPECT_EQ(a.getAllUserDefinedParameters(), b.getAllUserDefinedParameters());
}

TEST(ACLMessage, CopiesKeepEveryParameter) {
  const ACLMessage original = everyParameter();
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
  const ACLMessage constructed(original);
  expectSameParameters(constructed, original);
  EXPECT_EQ(constructed, original);

  ACLMessage assigned(ACLMessage::INFORM);
  // The target starts with content and a parameter of its own. If assignment merged instead of
  // replacing, X-stale would survive as a third user-defined parameter.
  assigned.setContent("to be replaced");
  assigned.addUserDefinedParameter("X-stale", "s");
  assigned = original;
  expectSameParameters(assigned, original);
  EXPECT_EQ(assigned, original);
}

// Equality must see every parameter, or a copy that lost one would pass.
TEST(ACLMessage, EqualityNoticesAChangeInAnyParameter) {
  // Some changes are as small as they can be: the sender keeps its name and loses its address, and
  // reply-by moves by one in its last digit. Setting X-one again changes a value, while X-three
  // adds a key.
  const std::pair<const char*, std::function<void(ACLMessage&)>> changes[] = {
      {"performative", [](ACLMessage& m) { m.setPerformative(ACLMessage::INFORM); }},
      {"sender", [](ACLMessage& m) { m.setSender(aid("alice@pa")); }},
      {"receivers", [](ACLMessage& m) { m.addReceiver(aid("eve@pe")); }},
      {"reply-to", [](ACLMessage& m) { m.clearAllReplyTo(); }},
      {"content", [](ACLMessage& m) { m.setContent("other"); }},
      {"content absent", [](ACLMessage& m) { m.clearContent(); }},
      {"language", [](ACLMessage& m) { m.setLanguage("x"); }},
      {"encoding", [](ACLMessage& m) { m.setEncoding("x"); }},
      {"ontology", [](ACLMessage& m) { m.setOntology("x"); }},
      {"protocol", [](ACLMessage& m) { m.setProtocol("x"); }},
      {"conversation-id", [](ACLMessage& m) { m.setConversationId("x"); }},
      {"reply-with", [](ACLMessage& m) { m.setReplyWith("x"); }},
      {"in-reply-to", [](ACLMessage& m) { m.setInReplyTo("x"); }},
      {"reply-by", [](ACLMessage& m) { m.setReplyBy("20261222T150000001Z"); }},
      {"user-defined value", [](ACLMessage& m) { m.addUserDefinedParameter("X-one", "9"); }},
      {"user-defined key", [](ACLMessage& m) { m.addUserDefinedParameter("X-three", "3"); }},
  };
  const ACLMessage original = everyParameter();
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // A fresh copy for each change keeps an earlier one from hiding that the current one goes
    // unnoticed.
    ACLMessage changed = original;
    change(changed);
    EXPECT_NE(changed, original);
  }
}

TEST(ACLMessage, ReplyGoesToTheSenderAndKeepsTheConversation) {
  ACLMessage m = everyParameter();
  // With the reply-to list empty, the reply falls back to the sender.
  m.clearAllReplyTo();
  const ACLMessage reply = m.createReply();
  EXPECT_THAT(reply.getReceivers(), ElementsAre(m.getSender()));
  EXPECT_EQ(reply.getConversationId(), "conv-1");
  EXPECT_EQ(reply.getProtocol(), "fipa-request");
  EXPECT_EQ(reply.getLanguage(), "fipa-sl");
  EXPECT_EQ(reply.getOntology(), "ring");
  EXPECT_EQ(reply.getEncoding(), "utf-8");
  // The request's reply-with becomes the reply's in-reply-to; the request's own in-reply-to,
  // "irt-0", is not carried over.
  EXPECT_EQ(reply.getInReplyTo(), "rw-1");
  // A skeleton: nothing of the request's own payload or routing.
  EXPECT_FALSE(reply.hasContent());
  EXPECT_EQ(reply.getReplyWith(), "");
  EXPECT_TRUE(reply.getReplyTo().empty());
}

TEST(ACLMessage, ReplyGoesToReplyToInsteadOfTheSenderWhenGiven) {
  ACLMessage m = everyParameter();
  m.addReplyTo(aid("frank@pf", {"http://f/acc"}));
  const ACLMessage reply = m.createReply();
  // Both reply-to entries are receivers, in the order they were added and with their addresses,
  // and the sender is not among them.
  EXPECT_THAT(reply.getReceivers(), ElementsAre(aid("dave@pd"), aid("frank@pf", {"http://f/acc"})));
}

TEST(ACLMessage, ReplyToAMessageWithoutSenderHasNoReceiver) {
  ACLMessage m(ACLMessage::INFORM);
  m.setReplyWith("q");
  const ACLMessage reply = m.createReply();
  // The list must be empty, not hold one empty identifier made from the unset sender.
  EXPECT_TRUE(reply.getReceivers().empty());
  EXPECT_EQ(reply.getInReplyTo(), "q");
}

TEST(ACLMessage, UserDefinedParametersReplaceByKeyAndKeepFirstOrder) {
  ACLMessage m(ACLMessage::INFORM);
  m.addUserDefinedParameter("X-b", "1");
  m.addUserDefinedParameter("X-a", "2");
  m.addUserDefinedParameter("X-b", "3");
  // Setting X-b a second time changes its value to "3" in place, so it stays ahead of X-a, which
  // was added after it.
  EXPECT_THAT(m.getAllUserDefinedParameters(), ElementsAre(Pair("X-b", "3"), Pair("X-a", "2")));
  // An absent key gives a null pointer, so this is asserted before the pointer is followed.
  ASSERT_NE(m.getUserDefinedParameter("X-b"), nullptr);
  EXPECT_EQ(*m.getUserDefinedParameter("X-b"), "3");
  EXPECT_EQ(m.getUserDefinedParameter("X-c"), nullptr);
}

}  // namespace
}  // namespace vemo::lang::acl
