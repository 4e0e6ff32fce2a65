// The receiving side's request handling, fed bytes directly (no sockets):
// what it delivers, what it answers, and that nothing malformed gets
// through.
#include "transport/http/ServerConnection.h"

#include "transport/http/RepeatFilter.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "support/ManualPlatform.h"
#include "transport/wire/AclCodec.h"
#include "transport/wire/Envelope.h"
#include "transport/wire/Multipart.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"

namespace vemo::transport::http {
namespace {

using core::AID;
using lang::acl::ACLMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps every message its agent receives.
class Recorder final : public core::Agent {
 public:
  // Hands its own reference to the behaviour, which writes into `got`; the behaviour belongs to
  // the agent, so that reference stays valid while it runs.
  void setup() override { addBehaviour(std::make_unique<Take>(*this)); }
  std::vector<ACLMessage> got;

 private:
  class Take final : public core::behaviours::CyclicBehaviour {
   public:
    explicit Take(Recorder& r) : r_(r) {}
    // Takes whatever is waiting before it blocks, so several messages delivered ahead of one run
    // all reach `got` in that run, in queue order. The order checks on `got` rest on this.
    void action() override {
      while (auto m = myAgent->receive()) r_.got.push_back(*m);
      block();
    }

   private:
    Recorder& r_;
  };
};

// Keeps what the platform sends to other platforms: failure notices here.
class RecordingTransport final : public runtime::Transport {
 public:
  std::vector<std::string> localAddresses() const override { return {"http://here:7788/acc"}; }
  void start(runtime::TransportHost&) override {}
  void stop() override {}
  // Ignores the receivers and the address it is given and keeps a copy of the message alone, so
  // tests look for the destination in the message's own receivers. The lock pairs with the one in
  // taken().
  void send(std::unique_ptr<ACLMessage> msg, std::vector<AID>, std::string) override {
    std::lock_guard lock(mutex);
    sent.push_back(*msg);
  }
  // Returns a copy made under the lock, so the caller can walk the result while more messages are
  // being sent.
  std::vector<ACLMessage> taken() {
    std::lock_guard lock(mutex);
    return sent;
  }

 private:
  std::mutex mutex;
  std::vector<ACLMessage> sent;
};

// Takes the name whole, platform part included, as in "bob@here". Without an address the AID
// carries none, which the test about the sender's missing address relies on.
AID aid(const std::string& name, const std::string& address = {}) {
  AID a(name, true);
  if (!address.empty()) a.addAddresses(address);
  return a;
}

// From an agent of another platform, "away".
ACLMessage inform(const std::string& content) {
  // The sender has no address here, and the receiver in the message is bob. Tests that deliver to
  // others change the envelope, not this message.
  ACLMessage m(ACLMessage::INFORM);
  m.setSender(aid("carol@away"));
  m.addReceiver(aid("bob@here"));
  m.setContent(content);
  return m;
}

// The payload length is taken from `acl`, so the message has to be encoded before its envelope is
// built. The address of `from` is the one place where carol's address appears.
envelope::Envelope envelopeFor(std::vector<AID> to, const std::string& acl) {
  envelope::Envelope env;
  env.to = std::move(to);
  env.from = aid("carol@away", "http://a.example/acc");
  env.aclRepresentation = std::string(acl::kRepresentation);
  env.payloadLength = acl.size();
  return env;
}

// Each line in `extraHeaders` must bring its own "\r\n", because the blank line that ends the
// header follows at once: "Connection: close\r\n" works, the same without its line end would run
// into the blank line. Content-Length is counted from `body`, so a body cut short by a test still
// makes a complete HTTP request.
std::string post(std::string_view target, const std::string& contentType, const std::string& body,
                 std::string_view extraHeaders = {}) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: here:7788\r\nContent-Type: {}\r\n"
      "Content-Length: {}\r\n{}\r\n{}",
      target, contentType, body.size(), extraHeaders, body);
}

// Builds from the inside out: ACL text, then the envelope that states its length, then the
// multipart body whose boundary ends up in the Content-Type. Without `stamps` the envelope has no
// received stamp, so the repeat filter has no id to go by and equal requests are each delivered.
std::string request(const ACLMessage& m, std::vector<AID> to = {aid("bob@here")},
                    std::string_view target = "/acc", std::string_view extraHeaders = {},
                    std::vector<envelope::ReceivedStamp> stamps = {}) {
  const std::string acl = acl::encode(m);
  auto env = envelopeFor(std::move(to), acl);
  env.received = std::move(stamps);
  const auto body = multipart::encodeMessage(envelope::encode(env), acl);
  return post(target, body.contentType, body.body, extraHeaders);
}

// A request whose envelope's last received stamp is `by` and `id`.
std::string stamped(const ACLMessage& m, const std::string& by, const std::string& id) {
  // The relay's stamp is identical in every request and comes first. A lookup that used the first
  // stamp instead of the last would therefore see the same id "r-1" each time and take different
  // messages for repeats.
  envelope::ReceivedStamp relay{"http://relay.example/acc", "", "", "r-1", ""};
  envelope::ReceivedStamp own{by, "", "20261224T120000000Z", id, ""};
  return request(m, {aid("bob@here")}, "/acc", {}, {relay, own});
}

// The status codes of the answers in `out`, in order.
std::vector<int> statuses(const std::string& out) {
  std::vector<int> codes;
  static const std::regex line("HTTP/1\\.1 (\\d{3}) ");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    codes.push_back(std::stoi((*it)[1]));
  }
  return codes;
}

// Runs a platform named "here" with two recording agents and makes connections that feed it.
// `outcomes` and `repeats` belong to the fixture, not to a connection, so both carry over between
// the connections of one test. Agents run when a test calls runFor(), so nothing shows up in `got`
// straight after receive().
class ServerConnectionTest : public ::testing::Test {
 protected:
  ServerConnectionTest() : mp(0, 1, "here") {
    // The transport is set and both agents are added before the platform starts its agents. The
    // short run afterwards gives them a turn before a test feeds the first bytes.
    mp.platform.setTransport(transport);
    bob = &mp.add<Recorder>("bob");
    alice = &mp.add<Recorder>("alice");
    mp.platform.startAgents();
    mp.runFor(1);
  }

  // The connection keeps a callback that captures the fixture and a pointer to `repeats`, so it
  // must not outlive the test.
  ServerConnection connection(ServerLimits limits = {}) {
    // A fixed clock, put over whatever the caller's limits held, makes the Date header
    // predictable: 784111777 seconds after the epoch is Sun, 06 Nov 1994 08:49:37 GMT, the text
    // DatesEveryAnswer looks for.
    limits.unixSeconds = [] { return std::int64_t{784111777}; };
    return ServerConnection(
        mp.platform.transportHost(), limits, "127.0.0.1:5555",
        [this](const RequestOutcome& o) { outcomes.push_back(o); }, &repeats);
  }

  // Feeds `bytes` to a fresh connection and runs the agents.
  std::string exchange(const std::string& bytes, ServerLimits limits = {}) {
    // The connection is gone on return, so a test that needs closing() or midRequest() has to make
    // its own with connection(). Outcomes add up from call to call until a test clears them.
    auto c = connection(std::move(limits));
    std::string out;
    c.receive(bytes, out);
    mp.runFor(1);
    return out;
  }

  // Declared before `mp` so that it is built first, as the constructor hands it to the platform,
  // and destroyed after it.
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  testing::ManualPlatform mp;
  Recorder* bob = nullptr;
  Recorder* alice = nullptr;
  std::vector<RequestOutcome> outcomes;
  // Room for four ids; the repeat test uses three different pairs of sender and id, so none is
  // forgotten halfway.
  RepeatFilter repeats{4};
};

TEST_F(ServerConnectionTest, AMessageSentAgainIsAnswered200AndNotDeliveredTwice) {
  const std::string a = "http://a.example/acc";
  auto c = connection();
  std::string out;
  // Both requests end in the stamp (a, "m-1") but differ in content, so the contents checked below
  // show which of the two was delivered: the first.
  c.receive(stamped(inform("one"), a, "m-1"), out);
  c.receive(stamped(inform("one again"), a, "m-1"), out);
  // The same id from another sender, and another id: new messages.
  c.receive(stamped(inform("two"), "http://b.example/acc", "m-1"), out);
  c.receive(stamped(inform("three"), a, "m-2"), out);
  // Without an id, nothing to tell: delivered.
  c.receive(request(inform("four")), out);
  c.receive(request(inform("four")), out);
  mp.runFor(1);
  // The repeat gets 200 like the others, so its sender learns that the message has arrived and
  // need not send it again. The difference shows in `repeat` of its outcome, at index 1 because
  // outcomes follow the order of the requests.
  EXPECT_THAT(statuses(out), ElementsAre(200, 200, 200, 200, 200, 200));
  std::vector<std::string> contents;
  for (const auto& m : bob->got) contents.push_back(m.getContent());
  EXPECT_THAT(contents, ElementsAre("one", "two", "three", "four", "four"));
  ASSERT_EQ(outcomes.size(), 6u);
  EXPECT_TRUE(outcomes[1].repeat);
  EXPECT_FALSE(outcomes[0].repeat || outcomes[2].repeat || outcomes[3].repeat);
}

TEST_F(ServerConnectionTest, ByDefaultAMessageNamesAtMost64Receivers) {
  std::vector<AID> many;
  for (int i = 0; i < 65; ++i) many.push_back(aid(fmt::format("r{}@here", i)));
  const std::string out = exchange(request(inform("to many"), many));
  EXPECT_THAT(statuses(out), ElementsAre(400));
  EXPECT_THAT(out, HasSubstr("65 receivers: at most 64 per message"));
  // Leaves 64 receivers, exactly the limit, and makes the last one an agent that exists. The other
  // 63 are unknown here, which does not change the 200: the answer is about the request, not about
  // each delivery.
  many.pop_back();
  many.back() = aid("bob@here");
  EXPECT_THAT(statuses(exchange(request(inform("to 64"), many))), ElementsAre(200));
}

TEST(RepeatFilter, RemembersTheLastIdsOnly) {
  // With room for two ids the filter holds 1 and 2, then 2 and 3 once "3" pushes out "1". Asking
  // for "1" again counts as new and pushes out "2", so "3" is still known on the line after.
  RepeatFilter f(2);
  EXPECT_TRUE(f.firstTime("a", "1"));
  EXPECT_FALSE(f.firstTime("a", "1"));
  EXPECT_TRUE(f.firstTime("a", "2"));
  EXPECT_TRUE(f.firstTime("a", "3"));  // "1" is forgotten now
  EXPECT_TRUE(f.firstTime("a", "1"));
  EXPECT_FALSE(f.firstTime("a", "3"));
  // Sender and id are kept apart: "ab"+"c" is not "a"+"bc".
  EXPECT_TRUE(f.firstTime("ab", "c"));
  EXPECT_TRUE(f.firstTime("a", "bc"));
}

TEST_F(ServerConnectionTest, DeliversAPostInPathOrAbsoluteForm) {
  // The forms are a plain path, an absolute URL, and one with an upper-case scheme, no port and a
  // query; all must come down to the path /acc. The target doubles as the content, so each round
  // can tell its own message from the earlier ones.
  for (const char* target : {"/acc", "http://here:7788/acc", "HTTP://here/acc?via=proxy"}) {
    SCOPED_TRACE(target);
    const std::string out = exchange(request(inform(target), {aid("bob@here")}, target));
    EXPECT_THAT(statuses(out), ElementsAre(200));
    EXPECT_THAT(out, HasSubstr("Content-Length: 0\r\n"));
    // Has to be an ASSERT: back() on an empty vector is undefined, so the test must end here if
    // nothing came.
    ASSERT_FALSE(bob->got.empty());
    EXPECT_EQ(bob->got.back().getContent(), target);
  }
  EXPECT_EQ(bob->got.size(), 3u);
}

TEST_F(ServerConnectionTest, OnceThePlatformStopsRequestsAreRefusedAndNothingIsDelivered) {
  // Stopped before the request is read, so the refusal comes from the request handling asking the
  // platform. The request itself is well formed and would otherwise get 200.
  mp.platform.stop();
  const std::string out = exchange(request(inform("late")));
  EXPECT_THAT(statuses(out), ElementsAre(503));
  EXPECT_THAT(out, HasSubstr("platform stopping"));
  EXPECT_TRUE(bob->got.empty());
}

TEST_F(ServerConnectionTest, TakesARequestThatArrivesByteByByte) {
  auto c = connection();
  const std::string bytes = request(inform("slow"));
  std::string out;
  // Stops one byte short of the end. Up to there the connection must report itself mid-request,
  // from the very first byte on, and write nothing; the last byte alone completes the request and
  // brings the answer.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    c.receive(std::string_view(&bytes[i], 1), out);
    ASSERT_TRUE(c.midRequest()) << "at byte " << i;
  }
  EXPECT_TRUE(out.empty());
  c.receive(std::string_view(&bytes.back(), 1), out);
  EXPECT_FALSE(c.midRequest());
  EXPECT_THAT(statuses(out), ElementsAre(200));
  mp.runFor(1);
  ASSERT_EQ(bob->got.size(), 1u);
  EXPECT_EQ(bob->got[0].getContent(), "slow");
}

// Compares the answers to one read of the whole input with those to one read per byte, including
// whether the connection ends up closing. No status is spelled out here: the rule is that the cut
// between reads cannot be seen from outside.
TEST_F(ServerConnectionTest, AnswersTheSameWhateverTheReads) {
  const std::vector<std::string> inputs = {
      request(inform("a")) + request(inform("b"), {aid("bob@here")}, "/nope"),
      // A start line that is not HTTP, found only when more bytes come.
      "me alice@x) :receiver (set x)\r\n--B--\r\n",
      "POST /acc 649\r\n\r\nmore",
      request(inform("c")) + "trailing garbage\r\n\r\n",
      // A refused path from a peer waiting to send its body, whose body is
      // then malformed: the refusal first, then the 400, however it is read.
      "POST /other HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: "
      "100-continue\r\n\r\n"
      "not a chunk\r\n",
      // The same with a path we serve: 100 Continue, then the 400.
      "POST /acc HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
      "not a chunk\r\n",
  };
  for (const auto& input : inputs) {
    // The first 40 characters are enough to tell the inputs apart in a failure message.
    SCOPED_TRACE(input.substr(0, 40));
    auto whole = connection();
    std::string once;
    whole.receive(input, once);
    auto split = connection();
    std::string bytewise;
    for (const char c : input) split.receive(std::string_view(&c, 1), bytewise);
    EXPECT_EQ(once, bytewise);
    EXPECT_EQ(whole.closing(), split.closing());
  }
}

TEST_F(ServerConnectionTest, AnswersPipelinedRequestsInOrderAndKeepsTheConnection) {
  auto c = connection();
  std::string out;
  // Three requests in a single read: receive() has to go on with the bytes left over after each
  // one instead of waiting for another call.
  c.receive(request(inform("one")) + request(inform("two")) + request(inform("three")), out);
  mp.runFor(1);
  EXPECT_THAT(statuses(out), ElementsAre(200, 200, 200));
  EXPECT_FALSE(c.closing());
  ASSERT_EQ(bob->got.size(), 3u);
  EXPECT_EQ(bob->got[0].getContent(), "one");
  EXPECT_EQ(bob->got[2].getContent(), "three");
  EXPECT_EQ(c.answered(), 3u);
}

TEST_F(ServerConnectionTest, ClosesWhenThePeerAsks) {
  auto c = connection();
  std::string out;
  c.receive(request(inform("bye"), {aid("bob@here")}, "/acc", "Connection: close\r\n"), out);
  EXPECT_THAT(statuses(out), ElementsAre(200));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(c.closing());
  // Nothing after that is read.
  c.receive(request(inform("after")), out);
  EXPECT_THAT(statuses(out), ElementsAre(200));
  mp.runFor(1);
  EXPECT_EQ(bob->got.size(), 1u);
}

TEST_F(ServerConnectionTest, SaysContinueBeforeTheBodyWhenAsked) {
  auto c = connection();
  const std::string bytes =
      request(inform("big"), {aid("bob@here")}, "/acc", "Expect: 100-continue\r\n");
  // The 4 steps over "\r\n\r\n" itself, so the first read ends exactly with the header and the
  // second begins with the body.
  const auto headerEnd = bytes.find("\r\n\r\n") + 4;
  std::string out;
  c.receive(std::string_view(bytes).substr(0, headerEnd), out);
  // Compared whole, not searched: at this point nothing but the interim answer may have been
  // written. It stays in `out`, hence the 100 before the 200 below.
  EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\n");
  c.receive(std::string_view(bytes).substr(headerEnd), out);
  EXPECT_THAT(statuses(out), ElementsAre(100, 200));
}

// The envelope's `to` and the ACL message's own receiver both name bob, and only the intended
// receiver names alice. Alice alone getting the message shows that this field goes before the
// other two.
TEST_F(ServerConnectionTest, DeliversToIntendedReceiversOverTo) {
  const ACLMessage m = inform("for alice");
  const std::string acl = acl::encode(m);
  auto env = envelopeFor({aid("bob@here")}, acl);
  env.intendedReceiver = {aid("alice@here")};
  const auto body = multipart::encodeMessage(envelope::encode(env), acl);
  EXPECT_THAT(statuses(exchange(post("/acc", body.contentType, body.body))), ElementsAre(200));
  EXPECT_TRUE(bob->got.empty());
  ASSERT_EQ(alice->got.size(), 1u);
  EXPECT_EQ(alice->got[0].getContent(), "for alice");
}

// The ACL message names carol without an address; the envelope's `from` has one. Bob needs it in
// the sender he sees, or his reply would have nowhere to go.
TEST_F(ServerConnectionTest, GivesTheSenderTheEnvelopesAddressWhenItHasNone) {
  exchange(request(inform("reply to me")));
  ASSERT_EQ(bob->got.size(), 1u);
  EXPECT_THAT(bob->got[0].getSender().getAddressesArray(), ElementsAre("http://a.example/acc"));
}

// Delivery is decided receiver by receiver: one name unknown here, one good, one of another
// platform. The answer is 200 all the same, as the request was in order, and the two misses are
// told by FAILURE messages, which leave through the transport because carol is on another
// platform.
TEST_F(ServerConnectionTest, UnknownReceiversGetTheSenderAFailureAndTheRestTheirMessage) {
  const std::string out =
      exchange(request(inform("x"), {aid("ghost@here"), aid("bob@here"), aid("bob@elsewhere")}));
  EXPECT_THAT(statuses(out), ElementsAre(200));
  EXPECT_EQ(bob->got.size(), 1u);
  // Both failures go back to the sender, carol, on her platform.
  const auto notices = transport->taken();
  ASSERT_EQ(notices.size(), 2u);
  std::vector<std::string> contents;
  for (const auto& n : notices) {
    EXPECT_EQ(n.getPerformative(), ACLMessage::FAILURE);
    EXPECT_EQ(n.getReceivers().front().getName(), "carol@away");
    contents.push_back(n.getContent());
  }
  // The order of the two notices is not part of the rule, so they are matched in either order.
  EXPECT_THAT(contents, ::testing::UnorderedElementsAre(
                            HasSubstr("no such agent: ghost"),
                            HasSubstr("unknown platform elsewhere: this is here")));
}

TEST_F(ServerConnectionTest, RefusesSendersThatClaimToBeOfThisPlatform) {
  const std::string acl = acl::encode(inform("forged"));
  struct Case {
    const char* name;
    std::string sender;  // of the ACL message
    std::string from;    // of the envelope
  };
  // The first four forge the sender of the ACL message and keep an honest envelope; the last does
  // the reverse, so each of the two names is checked on its own. The plain "alice" shows that a
  // name without a platform counts as local.
  const Case cases[] = {
      {"a local agent", "alice@here", "carol@away"},
      {"ams", "ams@here", "carol@away"},
      {"an agent unknown here", "nobody@here", "carol@away"},
      {"no platform", "alice", "carol@away"},
      {"the envelope's from", "carol@away", "alice@here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ACLMessage m = inform("forged");
    m.setSender(aid(c.sender));
    const std::string payload = acl::encode(m);
    auto env = envelopeFor({aid("bob@here")}, payload);
    env.from = aid(c.from);
    const auto body = multipart::encodeMessage(envelope::encode(env), payload);
    const std::string out = exchange(post("/acc", body.contentType, body.body));
    EXPECT_THAT(statuses(out), ElementsAre(400));
    EXPECT_THAT(out, HasSubstr("is of this platform"));
  }
  EXPECT_TRUE(bob->got.empty());
  EXPECT_TRUE(alice->got.empty());
  // A refusal is told in the HTTP answer alone: no failure notice goes out either.
  EXPECT_TRUE(transport->taken().empty());
}

TEST_F(ServerConnectionTest, RefusesMalformedRequestsAndDeliversNothing) {
  const ACLMessage m = inform("never");
  const std::string acl = acl::encode(m);
  const std::string xml = envelope::encode(envelopeFor({aid("bob@here")}, acl));
  const auto good = multipart::encodeMessage(xml, acl);
  // Puts another envelope around the good ACL message, so that the envelope is the one thing wrong
  // with the request.
  auto withEnvelope = [&](const std::string& envelopeXml) {
    const auto b = multipart::encodeMessage(envelopeXml, acl);
    return post("/acc", b.contentType, b.body);
  };
  // The counterpart: the good envelope with another payload. Its stated payload length is still
  // that of the good message, yet the reason expected in these cases is the ACL parse error.
  auto withPayload = [&](const std::string& payload) {
    const auto b = multipart::encodeMessage(xml, payload);
    return post("/acc", b.contentType, b.body);
  };
  std::vector<AID> crowd;
  for (int i = 0; i < 3; ++i) crowd.push_back(aid(fmt::format("bob{}@here", i)));
  ServerLimits fewReceivers;
  fewReceivers.maxReceivers = 2;

  struct Case {
    const char* name;
    std::string bytes;
    int status;
    const char* reason;
    // The default lets the cases leave limits out; the one about too many receivers sets its own,
    // 2 against a crowd of 3.
    ServerLimits limits = {};
  };
  // The statuses divide as follows: 405 for the method, 404 for the path, 415 for a content type
  // that is missing or not multipart/mixed, and 400 for what cannot be parsed or used.
  // "Multipart/Mixed" without a boundary gets 400, not 415: the type is recognised whatever its
  // case and just the boundary is missing. The unclosed multipart loses its last 20 bytes before
  // post() counts the length, so HTTP sees a complete body and the multipart reader finds the gap.
  const Case cases[] = {
      {"garbage", "HELLO THERE\r\n\r\n", 400, "malformed HTTP request"},
      {"bad version", "POST /acc HTTP/9.9\r\nContent-Length: 0\r\n\r\n", 400,
       "malformed HTTP request: bad version"},
      {"get", "GET /acc HTTP/1.1\r\nHost: h\r\n\r\n", 405, "method GET not allowed"},
      {"other path", request(m, {aid("bob@here")}, "/other"), 404, "no such path /other"},
      {"absolute other path", request(m, {aid("bob@here")}, "http://h:1/x"), 404, "no such path"},
      {"no content type",
       fmt::format("POST /acc HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", good.body.size(),
                   good.body),
       415, "no Content-Type"},
      {"not multipart", post("/acc", "text/plain", good.body), 415,
       "Content-Type text/plain is not supported"},
      {"multipart/related", post("/acc", "multipart/related; boundary=B", good.body), 415,
       "must be multipart/mixed"},
      {"no boundary", post("/acc", "Multipart/Mixed", good.body), 400, "with a boundary"},
      {"unclosed multipart",
       post("/acc", good.contentType, good.body.substr(0, good.body.size() - 20)), 400,
       "missing closing delimiter"},
      {"one part",
       post("/acc", "multipart/mixed; boundary=B", "--B\r\n\r\n<envelope/>\r\n--B--\r\n"), 400,
       "found 1 part"},
      {"envelope not xml", withEnvelope("<envelope><params index=\"1\">"), 400, "envelope"},
      {"envelope with dtd",
       withEnvelope("<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x \"y\">]><envelope/>"), 400,
       "envelope"},
      {"other representation",
       withEnvelope("<envelope><params index=\"1\"><to><agent-identifier><name>bob@here"
                    "</name></agent-identifier></to><acl-representation>fipa.acl.rep."
                    "xml.std</acl-representation></params></envelope>"),
       400, "acl-representation fipa.acl.rep.xml.std is not supported"},
      {"no receiver", withEnvelope("<envelope><params index=\"1\"></params></envelope>"), 400,
       "names no receiver"},
      {"too many receivers", request(m, crowd), 400, "3 receivers: at most 2", fewReceivers},
      {"bad acl", withPayload("(inform :content \"unterminated)"), 400, "ACL parse error"},
      {"no acl performative", withPayload("(:content x)"), 400, "ACL parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so that the size check below counts this request alone: exactly one
    // outcome, with the same status and reason as the answer sent.
    outcomes.clear();
    const std::string out = exchange(c.bytes, c.limits);
    EXPECT_THAT(statuses(out), ElementsAre(c.status));
    EXPECT_THAT(out, HasSubstr(c.reason));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].status, static_cast<unsigned>(c.status));
    EXPECT_THAT(outcomes[0].reason, HasSubstr(c.reason));
  }
  mp.runFor(1);
  EXPECT_TRUE(bob->got.empty());
  EXPECT_TRUE(alice->got.empty());
}

// Each case goes past one limit: 1001 bytes against 1000 for the body, a 300-character header
// field against 256 for the header. The connection closes because the rest of the request is not
// going to be read, so where the next one would start is unknown.
TEST_F(ServerConnectionTest, AnswersOverLimitsAndClosesTheConnection) {
  ServerLimits small;
  small.maxHeaderBytes = 256;
  small.maxBodyBytes = 1000;
  const std::string body(1001, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // The second case sends no byte of its body: the announced length alone is enough for 413. The
  // chunked one announces no total, so its chunk size, 3e9 in hex for 1001, gives it away.
  const Case cases[] = {
      {"declared body", post("/acc", "multipart/mixed; boundary=B", body), 413},
      {"body announced only",
       "POST /acc HTTP/1.1\r\nContent-Type: multipart/mixed; boundary=B\r\nContent-Length: "
       "5000000\r\n\r\n",
       413},
      {"chunked body",
       fmt::format(
           "POST /acc HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
           "{:x}\r\n{}\r\n0\r\n\r\n",
           body.size(), body),
       413},
      {"header", fmt::format("POST /acc HTTP/1.1\r\nX-Pad: {}\r\n\r\n", std::string(300, 'p')),
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = connection(small);
    std::string out;
    conn.receive(c.bytes, out);
    EXPECT_THAT(statuses(out), ElementsAre(c.status));
    EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(conn.closing());
  }
  mp.runFor(1);
  EXPECT_TRUE(bob->got.empty());
}

TEST_F(ServerConnectionTest, ARefusedMethodOrPathIsAnsweredOnceReadAndKeepsTheConnection) {
  auto c = connection();
  std::string out;
  c.receive("GET /acc HTTP/1.1\r\nHost: h\r\n\r\n", out);
  EXPECT_THAT(out, HasSubstr("Allow: POST\r\n"));
  // Its body arrives in two reads: the answer waits for the second.
  const std::string elsewhere = request(inform("elsewhere"), {aid("bob@here")}, "/nope");
  // Holds back the last 10 bytes. The list must still be just the 405 from before, since answering
  // early would leave those bytes to be read as the start of the next request.
  c.receive(std::string_view(elsewhere).substr(0, elsewhere.size() - 10), out);
  EXPECT_THAT(statuses(out), ElementsAre(405));
  c.receive(std::string_view(elsewhere).substr(elsewhere.size() - 10), out);
  EXPECT_THAT(statuses(out), ElementsAre(405, 404));
  c.receive(request(inform("then")), out);
  EXPECT_THAT(statuses(out), ElementsAre(405, 404, 200));
  EXPECT_FALSE(c.closing());
  mp.runFor(1);
  ASSERT_EQ(bob->got.size(), 1u);
  EXPECT_EQ(bob->got[0].getContent(), "then");
}

// Unlike a refused request whose body is simply on its way, this peer holds its body until told to
// go on. The 404 therefore comes right after the header, in place of 100 Continue.
TEST_F(ServerConnectionTest, APeerWaitingToSendItsBodyHearsOfARefusalAtOnceAndTheConnectionCloses) {
  auto c = connection();
  const std::string bytes =
      request(inform("no"), {aid("bob@here")}, "/nope", "Expect: 100-continue\r\n");
  const auto headerEnd = bytes.find("\r\n\r\n") + 4;
  std::string out;
  c.receive(std::string_view(bytes).substr(0, headerEnd), out);
  EXPECT_THAT(statuses(out), ElementsAre(404));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(c.closing());
  // Whether the body would come is unknown, so nothing after is read.
  c.receive(bytes.substr(headerEnd) + request(inform("next")), out);
  EXPECT_THAT(statuses(out), ElementsAre(404));
  mp.runFor(1);
  EXPECT_TRUE(bob->got.empty());
}

// Each request gets one final answer, whatever follows it and however the
// bytes are read; after an answer that closes, nothing more is answered.
TEST_F(ServerConnectionTest, AnswersEachRequestOnceAndNothingAfterAClosingAnswer) {
  const std::string next = request(inform("behind"));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  };
  // A refusal of method or path normally waits for the body, so a malformed body wins: "P" and
  // "P2OST" would get 405, but the bad chunk makes it 400. With Expect on HTTP/1.1 the refusal
  // comes first, hence 404. `next` is a good request, so any answer to it would show as an extra
  // 200.
  const Case cases[] = {
      // HTTP/1.0 knows no 100-continue: the body is read, and it is malformed.
      {"http/1.0, expect, bad chunk",
       "P c HTTP/1.0\r\nExpect:100-continue\r\nTransfer-Encoding:chunked\r\n\r\n\r\n",
       {400}},
      // Refused before its body, which closes; the request behind is not read.
      {"http/1.1, expect, refused path, bad chunk",
       "POST /nope HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\n" +
           next,
       {404}},
      {"refused method, bad chunk",
       "P2OST /acc HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\n" +
           next,
       {400}},
      {"closing 200, then another request",
       request(inform("bye"), {aid("bob@here")}, "/acc", "Connection: close\r\n") + next,
       {200}},
      {"http/1.0 without keep-alive, then another request",
       "POST /nope HTTP/1.0\r\nContent-Length: 2\r\n\r\nxx" + next,
       {404}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Feeds the same bytes whole, one at a time and in sevens, each to a new connection; substr()
    // shortens the last piece when the length does not divide evenly.
    for (const std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
      auto conn = connection();
      std::string out;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
        conn.receive(std::string_view(c.bytes).substr(at, piece), out);
      }
      EXPECT_EQ(statuses(out), c.statuses) << "in pieces of " << piece;
      EXPECT_TRUE(conn.closing());
      EXPECT_THAT(out, Not(HasSubstr("100 Continue")));
    }
  }
  mp.runFor(1);
  // "bye" carries no received stamp, so its second and third copies are not held back as repeats,
  // and "behind" is never among them.
  ASSERT_EQ(bob->got.size(), 3u);  // "bye", once per way of reading
  EXPECT_EQ(bob->got[0].getContent(), "bye");
}

TEST_F(ServerConnectionTest, SaysContinueOnlyToAnHttp11PeerThatWaits) {
  const std::string body = request(inform("c"));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  };
  // The HTTP/1.0 request is an ordinary one with its start line cut off, up to and including the
  // first "\r\n", and a new start line plus Expect put in front. In the last case Content-Length
  // is 0, so there is no body to wait for: the final answer comes at once, 415 as there is no
  // Content-Type.
  const Case cases[] = {
      {"http/1.1",
       request(inform("a"), {aid("bob@here")}, "/acc", "Expect: 100-continue\r\n"),
       {100, 200}},
      {"http/1.0",
       "POST /acc HTTP/1.0\r\nExpect: 100-continue\r\n" +
           request(inform("b")).substr(request(inform("b")).find("\r\n") + 2),
       {200}},
      {"no body", "POST /acc HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", {415}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statuses(exchange(c.bytes)), c.statuses);
  }
}

// A client expects no body after HEAD and would take any further bytes for the start of its next
// answer. So the output has to end with the blank line, although Content-Length is not zero.
TEST_F(ServerConnectionTest, AnswersHeadWithoutABody) {
  auto c = connection();
  std::string out;
  c.receive("HEAD /acc HTTP/1.1\r\nHost: h\r\n\r\n", out);
  EXPECT_THAT(statuses(out), ElementsAre(405));
  EXPECT_THAT(out, HasSubstr("Allow: POST\r\n"));
  // The header says how long the answer to POST would be; nothing follows it.
  EXPECT_THAT(out, Not(HasSubstr("Content-Length: 0\r\n")));
  EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
  // The connection goes on with the next request.
  out.clear();
  c.receive(request(inform("after head")), out);
  EXPECT_THAT(statuses(out), ElementsAre(200));
  EXPECT_FALSE(c.closing());
}

TEST_F(ServerConnectionTest, DatesEveryAnswer) {
  const std::string out = exchange(request(inform("dated")) + "GET /acc HTTP/1.1\r\n\r\n");
  EXPECT_THAT(statuses(out), ElementsAre(200, 405));
  const std::regex date("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  // Counts matches by walking to the default-made iterator, which marks the end. Two means that
  // the refusal is dated as well as the 200.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(out.begin(), out.end(), date), std::sregex_iterator()), 2);
}

TEST_F(ServerConnectionTest, TellsAnHttp10PeerThatTheConnectionStays) {
  // HTTP/1.0 closes after an answer unless both sides say otherwise, so the server has to repeat
  // keep-alive to the peer. With no length and no chunking there is no body, and the 404 comes
  // right after the header.
  const std::string http10 = "POST /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  auto c = connection();
  std::string out;
  c.receive(http10, out);
  EXPECT_THAT(out, HasSubstr("Connection: keep-alive\r\n"));
  EXPECT_FALSE(c.closing());
}

// Chunked bodies: framing read by the server itself, each unit judged whole.
TEST_F(ServerConnectionTest, ReadsChunkedBodiesAndRefusesMalformedOnes) {
  const std::string acl = acl::encode(inform("chunked"));
  const auto body =
      multipart::encodeMessage(envelope::encode(envelopeFor({aid("bob@here")}, acl)), acl);
  // Cuts the body into a chunk of 10 bytes and one with the rest, the first size in lower-case hex
  // ("a"), the second in upper case, so both are read. `firstLineTail` lands straight after the
  // first size. Lines in `trailer` must end in "\r\n"; an empty one leaves just the blank line
  // that closes the body.
  const auto chunked = [&](const std::string& firstLineTail, const std::string& trailer) {
    const std::string head = body.body.substr(0, 10);
    const std::string rest = body.body.substr(10);
    return fmt::format(
        "POST /acc HTTP/1.1\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n\r\n"
        "{:x}{}\r\n{}\r\n{:X}\r\n{}\r\n0\r\n{}\r\n",
        body.contentType, head.size(), firstLineTail, head, rest.size(), rest, trailer);
  };
  ServerLimits small;
  small.maxHeaderBytes = 256;
  small.maxBodyBytes = 2000;
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    bool delivered;
  };
  // Framing is judged before content: several of the refused requests have no Content-Type, yet
  // get 400 or 413, not 415. The size of twenty F's does not fit in 64 bits and must count as too
  // large, not wrap round to something small. In "data longer than said" the size is 2, so the "c"
  // stands where the line end has to be. Trailer lines fall under the header limit, hence 431.
  const Case cases[] = {
      {"plain", chunked("", ""), 200, true},
      {"extensions", chunked(" ; a=b;c ;d=\"q \\\" ;\"", ""), 200, true},
      {"trailer", chunked("", "X-Sum: 1\r\nX-Other:\r\n"), 200, true},
      {"unterminated quote", chunked(";x=\"open", ""), 400, false},
      {"extension without name", chunked(";=b", ""), 400, false},
      {"bare text", chunked(" junk", ""), 400, false},
      {"bad trailer", chunked("", "no colon\r\n"), 400, false},
      {"trailer over the limit", chunked("", "X: " + std::string(300, 't') + "\r\n"), 431, false},
      {"chunk over the body limit",
       "POST /acc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n", 413,
       false},
      {"no size", "POST /acc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n", 400, false},
      {"data longer than said",
       "POST /acc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 400, false},
      {"another coding", "POST /acc HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = bob->got.size();
    for (const std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{3}}) {
      auto conn = connection(small);
      std::string out;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
        conn.receive(std::string_view(c.bytes).substr(at, piece), out);
      }
      EXPECT_THAT(statuses(out), ElementsAre(c.status)) << "in pieces of " << piece << "\n" << out;
      // After broken framing the end of the request cannot be found, so the connection closes;
      // after a good chunked body it stays open.
      EXPECT_EQ(conn.closing(), c.status != 200);
    }
    mp.runFor(1);
    // Counted from `before` because bob keeps the messages of earlier cases; an accepted request
    // arrives three times, once per piece size.
    EXPECT_EQ(bob->got.size(), before + (c.delivered ? 3u : 0u));
  }
}

TEST_F(ServerConnectionTest, ARequestCutShortTimesOutWith408) {
  auto c = connection();
  const std::string bytes = request(inform("late"));
  std::string out;
  c.receive(std::string_view(bytes).substr(0, bytes.size() / 2), out);
  EXPECT_TRUE(c.midRequest());
  // The caller decides when time is up; the connection then answers for the half-read request and
  // closes. The second half is fed afterwards to show that it neither completes the old request
  // nor counts as a new one.
  c.timedOut(out);
  EXPECT_THAT(statuses(out), ElementsAre(408));
  EXPECT_TRUE(c.closing());
  c.receive(std::string_view(bytes).substr(bytes.size() / 2), out);
  EXPECT_THAT(statuses(out), ElementsAre(408));
  mp.runFor(1);
  EXPECT_TRUE(bob->got.empty());
}

// Builds its own platform, as the fixture's agents empty their queues. All three requests are read
// before the platform runs again, so the first two fill bob's queue of 2 and the third finds it
// full. It is still answered 200: the sender hears of it through the FAILURE message, as with an
// unknown receiver.
TEST_F(ServerConnectionTest, AFullQueueGetsTheSenderAFailure) {
  runtime::PlatformOptions o;
  o.name = "here";
  o.threads = 1;
  o.mailboxLimit = 2;
  o.diagnostics = [](std::string_view) {};
  auto clock = std::make_shared<runtime::ManualClock>(0);
  runtime::Platform tight(o, clock, std::make_shared<runtime::MemoryTraceSink>());
  auto notices = std::make_shared<RecordingTransport>();
  tight.setTransport(notices);
  // Bob takes nothing from his queue.
  struct Idle final : core::Agent {};
  tight.addAgent("bob", std::make_unique<Idle>());
  tight.startAgents();
  tight.runUntil(1, *clock);
  // Made without an outcome callback or a repeat filter, both of which may be left out.
  ServerConnection c(tight.transportHost(), {}, "peer");
  std::string out;
  c.receive(request(inform("one")) + request(inform("two")) + request(inform("one too many")), out);
  tight.runUntil(2, *clock);
  EXPECT_THAT(statuses(out), ElementsAre(200, 200, 200));
  const auto sent = notices->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].getReceivers().front().getName(), "carol@away");
  EXPECT_THAT(sent[0].getContent(), HasSubstr("queue full: bob has 2 messages waiting"));
}

}  // namespace
}  // namespace vemo::transport::http
