// The receiving side's request handling, fed bytes directly (no sockets):
// what it delivers, what it answers, and that nothing malformed gets
// through.
#include "transport/http/ServerConnection.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "support/ManualPlatform.h"
#include "transport/acl/AclCodec.h"
#include "transport/envelope/Envelope.h"
#include "transport/multipart/Multipart.h"
#include "vemo/core/behaviours/CyclicBehaviour.h"

namespace vemo::transport::http {
namespace {

using core::AID;
using lang::acl::ACLMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps every message its agent receives.
class Recorder final : public core::Agent {
 public:
  void setup() override { addBehaviour(std::make_unique<Take>(*this)); }
  std::vector<ACLMessage> got;

 private:
  class Take final : public core::behaviours::CyclicBehaviour {
   public:
    explicit Take(Recorder& r) : r_(r) {}
    void action() override {
      while (auto m = myAgent->receive()) r_.got.push_back(*m);
      block();
    }

   private:
    Recorder& r_;
  };
};

AID aid(const std::string& name, const std::string& address = {}) {
  AID a(name, true);
  if (!address.empty()) a.addAddresses(address);
  return a;
}

ACLMessage inform(const std::string& content) {
  ACLMessage m(ACLMessage::INFORM);
  m.setSender(aid("alice@here"));
  m.addReceiver(aid("bob@here"));
  m.setContent(content);
  return m;
}

envelope::Envelope envelopeFor(std::vector<AID> to, const std::string& acl) {
  envelope::Envelope env;
  env.to = std::move(to);
  env.from = aid("alice@here", "http://a.example/acc");
  env.aclRepresentation = std::string(acl::kRepresentation);
  env.payloadLength = acl.size();
  return env;
}

std::string post(std::string_view target, const std::string& contentType, const std::string& body,
                 std::string_view extraHeaders = {}) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: here:7788\r\nContent-Type: {}\r\n"
      "Content-Length: {}\r\n{}\r\n{}",
      target, contentType, body.size(), extraHeaders, body);
}

std::string request(const ACLMessage& m, std::vector<AID> to = {aid("bob@here")},
                    std::string_view target = "/acc", std::string_view extraHeaders = {}) {
  const std::string acl = acl::encode(m);
  const auto body =
      multipart::encodeMessage(envelope::encode(envelopeFor(std::move(to), acl)), acl);
  return post(target, body.contentType, body.body, extraHeaders);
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

class ServerConnectionTest : public ::testing::Test {
 protected:
  ServerConnectionTest() : mp(0, 1, "here") {
    bob = &mp.add<Recorder>("bob");
    alice = &mp.add<Recorder>("alice");
    mp.platform.startAgents();
    mp.runFor(1);
  }

  ServerConnection connection(ServerLimits limits = {}) {
    return ServerConnection(mp.platform, limits, "127.0.0.1:5555",
                            [this](const RequestOutcome& o) { outcomes.push_back(o); });
  }

  // Feeds `bytes` to a fresh connection and runs the agents.
  std::string exchange(const std::string& bytes, ServerLimits limits = {}) {
    auto c = connection(std::move(limits));
    std::string out;
    c.receive(bytes, out);
    mp.runFor(1);
    return out;
  }

  testing::ManualPlatform mp;
  Recorder* bob = nullptr;
  Recorder* alice = nullptr;
  std::vector<RequestOutcome> outcomes;
};

TEST_F(ServerConnectionTest, DeliversAPostInPathOrAbsoluteForm) {
  for (const char* target : {"/acc", "http://here:7788/acc", "HTTP://here/acc?via=proxy"}) {
    SCOPED_TRACE(target);
    const std::string out = exchange(request(inform(target), {aid("bob@here")}, target));
    EXPECT_THAT(statuses(out), ElementsAre(200));
    EXPECT_THAT(out, HasSubstr("Content-Length: 0\r\n"));
    ASSERT_FALSE(bob->got.empty());
    EXPECT_EQ(bob->got.back().getContent(), target);
  }
  EXPECT_EQ(bob->got.size(), 3u);
}

TEST_F(ServerConnectionTest, TakesARequestThatArrivesByteByByte) {
  auto c = connection();
  const std::string bytes = request(inform("slow"));
  std::string out;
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
  const auto headerEnd = bytes.find("\r\n\r\n") + 4;
  std::string out;
  c.receive(std::string_view(bytes).substr(0, headerEnd), out);
  EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\n");
  c.receive(std::string_view(bytes).substr(headerEnd), out);
  EXPECT_THAT(statuses(out), ElementsAre(100, 200));
}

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

TEST_F(ServerConnectionTest, GivesTheSenderTheEnvelopesAddressWhenItHasNone) {
  exchange(request(inform("reply to me")));
  ASSERT_EQ(bob->got.size(), 1u);
  EXPECT_THAT(bob->got[0].getSender().getAddressesArray(), ElementsAre("http://a.example/acc"));
}

TEST_F(ServerConnectionTest, UnknownReceiversGetTheSenderAFailureAndTheRestTheirMessage) {
  const std::string out =
      exchange(request(inform("x"), {aid("ghost@here"), aid("bob@here"), aid("bob@elsewhere")}));
  EXPECT_THAT(statuses(out), ElementsAre(200));
  EXPECT_EQ(bob->got.size(), 1u);
  // The sender, alice, is local here: both failures come to her.
  ASSERT_EQ(alice->got.size(), 2u);
  EXPECT_EQ(alice->got[0].getPerformative(), ACLMessage::FAILURE);
  EXPECT_THAT(alice->got[0].getContent(), HasSubstr("no such agent: ghost"));
  EXPECT_THAT(alice->got[1].getContent(), HasSubstr("unknown platform elsewhere: this is here"));
}

TEST_F(ServerConnectionTest, RefusesMalformedRequestsAndDeliversNothing) {
  const ACLMessage m = inform("never");
  const std::string acl = acl::encode(m);
  const std::string xml = envelope::encode(envelopeFor({aid("bob@here")}, acl));
  const auto good = multipart::encodeMessage(xml, acl);
  auto withEnvelope = [&](const std::string& envelopeXml) {
    const auto b = multipart::encodeMessage(envelopeXml, acl);
    return post("/acc", b.contentType, b.body);
  };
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
    ServerLimits limits = {};
  };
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
       400, "no Content-Type"},
      {"not multipart", post("/acc", "text/plain", good.body), 400, "not multipart/mixed"},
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

TEST_F(ServerConnectionTest, APeerWaitingToSendItsBodyHearsOfARefusalAtOnce) {
  auto c = connection();
  const std::string bytes =
      request(inform("no"), {aid("bob@here")}, "/nope", "Expect: 100-continue\r\n");
  const auto headerEnd = bytes.find("\r\n\r\n") + 4;
  std::string out;
  c.receive(std::string_view(bytes).substr(0, headerEnd), out);
  EXPECT_THAT(statuses(out), ElementsAre(404));
  // The body, if it comes anyway, is dropped; the next request is taken.
  c.receive(bytes.substr(headerEnd) + request(inform("next")), out);
  EXPECT_THAT(statuses(out), ElementsAre(404, 200));
  mp.runFor(1);
  ASSERT_EQ(bob->got.size(), 1u);
  EXPECT_EQ(bob->got[0].getContent(), "next");
}

TEST_F(ServerConnectionTest, ARequestCutShortTimesOutWith408) {
  auto c = connection();
  const std::string bytes = request(inform("late"));
  std::string out;
  c.receive(std::string_view(bytes).substr(0, bytes.size() / 2), out);
  EXPECT_TRUE(c.midRequest());
  c.timedOut(out);
  EXPECT_THAT(statuses(out), ElementsAre(408));
  EXPECT_TRUE(c.closing());
  c.receive(std::string_view(bytes).substr(bytes.size() / 2), out);
  EXPECT_THAT(statuses(out), ElementsAre(408));
  mp.runFor(1);
  EXPECT_TRUE(bob->got.empty());
}

TEST_F(ServerConnectionTest, AFullQueueGetsTheSenderAFailure) {
  runtime::PlatformOptions o;
  o.name = "here";
  o.threads = 1;
  o.mailboxLimit = 2;
  o.diagnostics = [](std::string_view) {};
  auto clock = std::make_shared<runtime::ManualClock>(0);
  runtime::Platform tight(o, clock, std::make_shared<runtime::MemoryTraceSink>());
  auto& sender = static_cast<Recorder&>(tight.addAgent("alice", std::make_unique<Recorder>()));
  // Bob takes nothing from his queue.
  struct Idle final : core::Agent {};
  tight.addAgent("bob", std::make_unique<Idle>());
  tight.startAgents();
  tight.runUntil(1, *clock);
  ServerConnection c(tight, {}, "peer");
  std::string out;
  c.receive(request(inform("one")) + request(inform("two")) + request(inform("one too many")), out);
  tight.runUntil(2, *clock);
  EXPECT_THAT(statuses(out), ElementsAre(200, 200, 200));
  ASSERT_EQ(sender.got.size(), 1u);
  EXPECT_THAT(sender.got[0].getContent(), HasSubstr("queue full: bob has 2 messages waiting"));
}

}  // namespace
}  // namespace vemo::transport::http
