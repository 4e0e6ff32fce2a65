// The receiving side's request handling, fed bytes directly (no sockets):
// how requests are framed and answered: reads of any size, pipelining,
// 100-continue, HEAD, HTTP/1.0, chunked bodies, Date headers and the read
// timeout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/ServerConnectionFixture.h"

namespace vemo::transport::http {
namespace {

using namespace serverside;

TEST_F(ServerConnectionTest, TakesARequestThatArrivesByteByByte) {
  auto c = connection();
  const std::string bytes = request(inform("slow"));
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    c.receive(std::string_view(&bytes[i], 1), out);
    // Holds from the first byte, before there is a full start line. The loop leaves out the last
    // byte, which must complete the request.
    ASSERT_TRUE(c.midRequest()) << "at byte " << i;
  }
  EXPECT_TRUE(out.empty());
  c.receive(std::string_view(&bytes.back(), 1), out);
  EXPECT_FALSE(c.midRequest());
  EXPECT_THAT(statuses(out), ElementsAre(200));
  ASSERT_EQ(deliveredTo("bob@here").size(), 1u);
  EXPECT_EQ(deliveredTo("bob@here")[0].getContent(), "slow");
}

// The header of a chunked POST to `path` whose sender waits for 100 Continue.
std::string chunkedWaiting(std::string_view path) {
  // Ends at the blank line after the header, so whatever a test appends is read as the first
  // chunk-size line.
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n",
      path);
}

// Where a read ends must not show in the answers. A server that judged a line or unit before it
// was complete would answer differently when the bytes trickle in.
TEST_F(ServerConnectionTest, AnswersTheSameWhateverTheReads) {
  const std::vector<std::string> inputs = {
      request(inform("a")) + request(inform("b"), {aid("bob@here")}, "/nope"),
      // A start line that is not HTTP, found only when more bytes come.
      "me alice@x) :receiver (set x)\r\n--B--\r\n",
      "POST /acc 649\r\n\r\nmore",
      request(inform("c")) + "trailing garbage\r\n\r\n",
      // A refused path from a peer waiting to send its body, whose body is
      // then malformed: the refusal first, then the 400, however it is read.
      chunkedWaiting("/other") + "not a chunk\r\n",
      // The same with a path we serve: 100 Continue, then the 400.
      chunkedWaiting("/acc") + "not a chunk\r\n",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.substr(0, 40));
    auto whole = connection();
    std::string once;
    whole.receive(input, once);
    auto split = connection();
    std::string bytewise;
    for (const char c : input) split.receive(std::string_view(&c, 1), bytewise);
    // Compares the full text, Date headers included, which works because the answers in these
    // tests carry a fixed date.
    EXPECT_EQ(once, bytewise);
    EXPECT_EQ(whole.closing(), split.closing());
  }
}

TEST_F(ServerConnectionTest, AnswersPipelinedRequestsInOrderAndKeepsTheConnection) {
  auto c = connection();
  std::string out;
  // One read holds three requests, so receive must go on with the bytes left after an answer
  // instead of waiting for the next read.
  c.receive(request(inform("one")) + request(inform("two")) + request(inform("three")), out);
  EXPECT_THAT(statuses(out), ElementsAre(200, 200, 200));
  EXPECT_FALSE(c.closing());
  ASSERT_EQ(deliveredTo("bob@here").size(), 3u);
  EXPECT_EQ(deliveredTo("bob@here")[0].getContent(), "one");
  EXPECT_EQ(deliveredTo("bob@here")[2].getContent(), "three");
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
  // The string still holds the first answer, so a single 200 means the second request added
  // nothing.
  EXPECT_THAT(statuses(out), ElementsAre(200));
  EXPECT_EQ(deliveredTo("bob@here").size(), 1u);
}

TEST_F(ServerConnectionTest, SaysContinueBeforeTheBodyWhenAsked) {
  auto c = connection();
  const std::string bytes =
      request(inform("big"), {aid("bob@here")}, "/acc", "Expect: 100-continue\r\n");
  // Adding 4 steps over the blank line, so the first read stops exactly between header and body,
  // where the peer would be waiting.
  const auto headerEnd = bytes.find("\r\n\r\n") + 4;
  std::string out;
  c.receive(std::string_view(bytes).substr(0, headerEnd), out);
  // The interim answer is a status line and a blank line without headers. It must go out before a
  // body byte has come, or a peer waiting for it would hold the body back.
  EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\n");
  c.receive(std::string_view(bytes).substr(headerEnd), out);
  EXPECT_THAT(statuses(out), ElementsAre(100, 200));
}

// Each request gets one final answer, whatever follows it and however the
// bytes are read; after an answer that closes, nothing more is answered.
TEST_F(ServerConnectionTest, AnswersEachRequestOnceAndNothingAfterAClosingAnswer) {
  // Goes behind requests whose answer closes the connection, and must not reach bob.
  const std::string next = request(inform("behind"));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  };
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
    // Whole, byte by byte and in sevens, so that reads also end in the middle of lines.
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
  // Counted over all five cases, so a "behind" delivered in one of them would raise it above 3.
  ASSERT_EQ(deliveredTo("bob@here").size(), 3u);  // "bye", once per way of reading
  EXPECT_EQ(deliveredTo("bob@here")[0].getContent(), "bye");
}

TEST_F(ServerConnectionTest, SaysContinueOnlyToAnHttp11PeerThatWaits) {
  const std::string body = request(inform("c"));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  };
  // The HTTP/1.0 request is the usual one with its start line swapped: find gives the end of that
  // line and + 2 steps over the CR LF. The last case has a Content-Length of 0, so there is no
  // body to wait for and the final answer comes at once.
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

// A peer expects no body after an answer to HEAD, so one sent all the same would be taken for the
// start of the next answer and put the connection out of step.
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
  // The line breaks on both sides tie the match to a whole header line. The count of 2 covers a
  // 200 and a refusal alike.
  const std::regex date("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(out.begin(), out.end(), date), std::sregex_iterator()), 2);
}

TEST_F(ServerConnectionTest, TellsAnHttp10PeerThatTheConnectionStays) {
  // HTTP/1.0 closes after an answer unless keep-alive is agreed, so the server must say it too or
  // the peer would not reuse the connection. The path is refused, but the request has no body left
  // to read.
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
  // Writes the body as two chunks. The first is 10 bytes, its size written as a lower-case a with
  // firstLineTail right behind it; the second has its size in upper case. The trailer comes before
  // the final blank line, so it must end with its own CR LF.
  const auto chunked = [&](const std::string& firstLineTail, const std::string& trailer) {
    const std::string head = body.body.substr(0, 10);
    const std::string rest = body.body.substr(10);
    return fmt::format(
        "POST /acc HTTP/1.1\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n\r\n"
        "{:x}{}\r\n{}\r\n{:X}\r\n{}\r\n0\r\n{}\r\n",
        body.contentType, head.size(), firstLineTail, head, rest.size(), rest, trailer);
  };
  // The 256 header bytes also bound the trailer, so one with 300 letters gives 431. The good cases
  // have to stay within both limits.
  ServerLimits small;
  small.maxHeaderBytes = 256;
  small.maxBodyBytes = 2000;
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    bool delivered;
  };
  // The size of 20 F digits takes 80 bits, more than 64 can hold: it must be refused as too large,
  // not wrap round to a small one. In "data longer than said" the size is 2, so the c stands where
  // the CR LF should be.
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
    // Messages to bob pile up over the cases, so the check below needs the count from before this
    // one.
    const std::size_t before = deliveredTo("bob@here").size();
    for (const std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{3}}) {
      auto conn = connection(small);
      std::string out;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
        conn.receive(std::string_view(c.bytes).substr(at, piece), out);
      }
      EXPECT_THAT(statuses(out), ElementsAre(c.status)) << "in pieces of " << piece << "\n" << out;
      // After a framing error the start of the next request cannot be told, so the connection
      // closes; after a 200 it stays open.
      EXPECT_EQ(conn.closing(), c.status != 200);
    }
    EXPECT_EQ(deliveredTo("bob@here").size(), before + (c.delivered ? 3u : 0u));
  }
}

TEST_F(ServerConnectionTest, ARequestCutShortTimesOutWith408) {
  auto c = connection();
  const std::string bytes = request(inform("late"));
  std::string out;
  c.receive(std::string_view(bytes).substr(0, bytes.size() / 2), out);
  EXPECT_TRUE(c.midRequest());
  // Called directly in place of a timer. It writes the 408 and marks the connection as closing.
  c.timedOut(out);
  EXPECT_THAT(statuses(out), ElementsAre(408));
  EXPECT_TRUE(c.closing());
  // The other half comes too late: no second answer is added and the message is not delivered.
  c.receive(std::string_view(bytes).substr(bytes.size() / 2), out);
  EXPECT_THAT(statuses(out), ElementsAre(408));
  EXPECT_TRUE(host.inbound().empty());
}

}  // namespace
}  // namespace vemo::transport::http
