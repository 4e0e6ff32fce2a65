// The receiving side's request handling, fed bytes directly (no sockets):
// malformed requests, size and receiver limits, refused methods and paths,
// and senders that claim to be of this platform; nothing refused is
// delivered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/ServerConnectionFixture.h"

namespace vemo::transport::http {
namespace {

using namespace serverside;

// Both sides of the default limit are tried: 65 receivers are refused with the count in the
// reason, and 64 are accepted. The limits are left at their defaults here, while the
// malformed-request test lowers the same bound to 2.
TEST_F(ServerConnectionTest, ByDefaultAMessageNamesAtMost64Receivers) {
  std::vector<AID> many;
  for (int i = 0; i < 65; ++i) many.push_back(aid(fmt::format("r{}@here", i)));
  const std::string out = exchange(request(inform("to many"), many));
  EXPECT_THAT(statuses(out), ElementsAre(400));
  EXPECT_THAT(out, HasSubstr("65 receivers: at most 64 per message"));
  // Dropping r64 leaves 64 names, and the last of them, r63, is then overwritten by bob. The
  // second message so names r0 to r62 and bob, exactly the limit.
  many.pop_back();
  many.back() = aid("bob@here");
  EXPECT_THAT(statuses(exchange(request(inform("to 64"), many))), ElementsAre(200));
}

// Either claim alone is enough for a refusal: the sender inside the ACL message or the from of the
// envelope.
TEST_F(ServerConnectionTest, RefusesSendersThatClaimToBeOfThisPlatform) {
  const std::string acl = acl::encode(inform("forged"));
  struct Case {
    const char* name;
    std::string sender;  // of the ACL message
    std::string from;    // of the envelope
  };
  // Each row forges one of the two names and keeps carol@away in the other, so a 400 can only come
  // from the forged one. The bare name "alice", with no platform part, is refused like a local
  // name.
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
    // The sender has to be set before encoding, since the payload is the text that travels and
    // later changes to `m` would not reach it.
    m.setSender(aid(c.sender));
    const std::string payload = acl::encode(m);
    auto env = envelopeFor({aid("bob@here")}, payload);
    env.from = aid(c.from);
    const auto body = multipart::encodeMessage(envelope::encode(env), payload);
    const std::string out = exchange(post("/acc", body.contentType, body.body));
    EXPECT_THAT(statuses(out), ElementsAre(400));
    EXPECT_THAT(out, HasSubstr("is of this platform"));
  }
  // Checked once after all rows: a refusal shows up only in the HTTP answer, neither as a delivery
  // nor as a failure handed to the host.
  EXPECT_TRUE(host.inbound().empty());
  EXPECT_TRUE(host.failures().empty());
}

// Each row spoils one thing in a request and expects a status and a piece of the reason. The
// reason must appear both in the answer sent to the peer and in the outcome recorded on this side.
TEST_F(ServerConnectionTest, RefusesMalformedRequestsAndDeliversNothing) {
  const ACLMessage m = inform("never");
  const std::string acl = acl::encode(m);
  const std::string xml = envelope::encode(envelopeFor({aid("bob@here")}, acl));
  // A well-formed body, reused by the rows that spoil only the headers, so that their refusal
  // cannot be blamed on the content.
  const auto good = multipart::encodeMessage(xml, acl);
  // Replaces the envelope but keeps the valid ACL text and a proper multipart frame, so the
  // refusal has to come from the envelope. `withPayload` does the reverse.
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
    // The default lets rows leave the limits out. Only "too many receivers" passes its own, where
    // a crowd of 3 meets a bound of 2.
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
    // Outcomes pile up across exchanges, so without this the check for exactly one would fail from
    // the second row on.
    outcomes.clear();
    const std::string out = exchange(c.bytes, c.limits);
    EXPECT_THAT(statuses(out), ElementsAre(c.status));
    EXPECT_THAT(out, HasSubstr(c.reason));
    // An ASSERT, because the lines below index the first outcome and must not run on an empty
    // list.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].status, static_cast<unsigned>(c.status));
    EXPECT_THAT(outcomes[0].reason, HasSubstr(c.reason));
  }
  EXPECT_TRUE(host.inbound().empty());
}

TEST_F(ServerConnectionTest, AnswersOverLimitsAndClosesTheConnection) {
  ServerLimits small;
  small.maxHeaderBytes = 256;
  small.maxBodyBytes = 1000;
  // One byte more than `maxBodyBytes`, the smallest body that must be refused.
  const std::string body(1001, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // The body limit is met in three ways. "declared body" sends all 1001 bytes, "body announced
  // only" sends just a header, so the answer must rest on the announced length, and "chunked body"
  // gives no total at all: its one chunk is headed 3e9, which is 1001 in hexadecimal. The 300 byte
  // pad alone exceeds the 256 allowed for the header.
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
    // A new connection for each row, since the one before is closing, and held here so that
    // `closing()` can be asked afterwards.
    auto conn = connection(small);
    std::string out;
    conn.receive(c.bytes, out);
    EXPECT_THAT(statuses(out), ElementsAre(c.status));
    EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(conn.closing());
  }
  EXPECT_TRUE(host.inbound().empty());
}

TEST_F(ServerConnectionTest, ARefusedMethodOrPathIsAnsweredOnceReadAndKeepsTheConnection) {
  auto c = connection();
  // Answers are appended to this one string through the whole test, so each check of `statuses`
  // lists all of them so far.
  std::string out;
  c.receive("GET /acc HTTP/1.1\r\nHost: h\r\n\r\n", out);
  EXPECT_THAT(out, HasSubstr("Allow: POST\r\n"));
  // Its body arrives in two reads: the answer waits for the second.
  const std::string elsewhere = request(inform("elsewhere"), {aid("bob@here")}, "/nope");
  // The last 10 bytes are held back. The header with the bad path has been read by then, yet the
  // list still shows only the 405.
  c.receive(std::string_view(elsewhere).substr(0, elsewhere.size() - 10), out);
  EXPECT_THAT(statuses(out), ElementsAre(405));
  c.receive(std::string_view(elsewhere).substr(elsewhere.size() - 10), out);
  EXPECT_THAT(statuses(out), ElementsAre(405, 404));
  // A 200 here shows that the refused request's body was consumed to its end; bytes left over
  // would have been taken for the start of this request.
  c.receive(request(inform("then")), out);
  EXPECT_THAT(statuses(out), ElementsAre(405, 404, 200));
  EXPECT_FALSE(c.closing());
  ASSERT_EQ(deliveredTo("bob@here").size(), 1u);
  EXPECT_EQ(deliveredTo("bob@here")[0].getContent(), "then");
}

TEST_F(ServerConnectionTest, APeerWaitingToSendItsBodyHearsOfARefusalAtOnceAndTheConnectionCloses) {
  auto c = connection();
  const std::string bytes =
      request(inform("no"), {aid("bob@here")}, "/nope", "Expect: 100-continue\r\n");
  // The 4 covers the blank line's "\r\n\r\n", so the first read holds the complete header and not
  // one byte of the body.
  const auto headerEnd = bytes.find("\r\n\r\n") + 4;
  std::string out;
  c.receive(std::string_view(bytes).substr(0, headerEnd), out);
  EXPECT_THAT(statuses(out), ElementsAre(404));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(c.closing());
  // Whether the body would come is unknown, so nothing after is read.
  c.receive(bytes.substr(headerEnd) + request(inform("next")), out);
  // The body and a complete, valid request were just fed in, and still no answer is added to the
  // 404.
  EXPECT_THAT(statuses(out), ElementsAre(404));
  EXPECT_TRUE(host.inbound().empty());
}

}  // namespace
}  // namespace vemo::transport::http
