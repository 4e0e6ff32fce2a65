// The rules of one outgoing connection, without sockets: bytes of answers
// and times of a manual clock go in, written requests and the outcome of
// each come out.
#include "transport/http/ClientConnection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vemo/runtime/Clock.h"

namespace vemo::transport::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using State = ClientConnection::State;

// The length of 0 completes the answer at its blank line. Without it the body would run until the
// connection ends, and no answer would count as finished.
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A job owns its message through a unique_ptr, so it can be moved but not copied. The tests tell
// jobs apart by their body, which is why each uses a short distinct one such as "m1".
Job job(std::string body) {
  Job j;
  j.key = "http://b.example:7788/acc";
  j.contentType = "text/plain";
  j.body = std::move(body);
  j.msg = std::make_unique<lang::acl::ACLMessage>(lang::acl::ACLMessage::INFORM);
  return j;
}

std::vector<std::string> bodies(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.body);
  return out;
}
// Joins each failed job with its reason as "body: reason", so that one matcher checks which job
// failed and why.
std::vector<std::string> failures(const ClientEvents& e) {
  std::vector<std::string> out;
  for (const auto& [j, reason] : e.failed) out.push_back(j.body + ": " + reason);
  return out;
}

// A connection to one or two URLs on a manual clock, open unless told.
struct Fixture {
  // connect() has to come before connected(), which reports that the attempt succeeded. With open
  // set to false the connection stays in Connecting, for the tests of the connect phase. The
  // pipeline depth is set to 2 before the connection is built from the settings, and several tests
  // count on it.
  explicit Fixture(std::size_t urlCount = 1, bool open = true) {
    auto list = std::make_shared<std::vector<Url>>();
    for (std::size_t i = 0; i < urlCount; ++i) {
      list->push_back(*parseUrl("http://h" + std::to_string(i) + ".example:7788/acc"));
    }
    urls = list;
    settings.pipelineDepth = 2;
    connection = std::make_unique<ClientConnection>(settings, urls, 0);
    connection->connect(now());
    if (open) connection->connected(now());
  }
  std::int64_t now() const { return clock.nowMillis(); }

  // Queues jobs with these bodies and lets the connection take what it can.
  std::string send(std::initializer_list<const char*> names) {
    // Jobs beyond the pipeline depth stay in queue, so a later send({}) adds none and just lets
    // the connection take those left over. written() must follow take(), because until then the
    // connection takes nothing more.
    for (const char* n : names) queue.push_back(job(n));
    std::string out;
    connection->take(queue, now(), out);
    connection->written();
    return out;
  }
  ClientEvents receive(std::string_view bytes) {
    ClientEvents e;
    connection->received(bytes, now(), e);
    return e;
  }
  // endOfStream tells an orderly end by the peer from a reset. The difference matters for an
  // answer whose body runs to the end of the connection.
  ClientEvents lose(bool endOfStream = false) {
    ClientEvents e;
    connection->lost("connection reset by the peer", endOfStream, now(), e);
    return e;
  }
  // Moves the clock first and then lets the connection act on the new time. The result holds what
  // this one call to expire() caused, so tests can step to one millisecond before a deadline and
  // then onto it.
  ClientEvents advance(std::int64_t millis) {
    clock.advance(millis);
    ClientEvents e;
    connection->expire(now(), e);
    return e;
  }

  runtime::ManualClock clock{1000};
  ClientSettings settings;
  std::shared_ptr<const std::vector<Url>> urls;
  std::unique_ptr<ClientConnection> connection;
  std::deque<Job> queue;
};

TEST(HttpClientConnection, PipelinesUpToItsDepthAndTakesMoreAsAnswersCome) {
  Fixture f;
  const std::string out = f.send({"m1", "m2", "m3"});
  EXPECT_THAT(out, HasSubstr("POST /acc HTTP/1.1\r\nHost: h0.example:7788\r\n"));
  // "m1POST" shows the second request following the first body directly, written without waiting
  // for the first answer.
  EXPECT_THAT(out, HasSubstr("Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nm1POST"));
  EXPECT_THAT(out, HasSubstr("\r\n\r\nm2"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("m3")));
  EXPECT_EQ(f.connection->inflight(), 2u);
  EXPECT_FALSE(f.connection->canTake());
  ASSERT_EQ(f.queue.size(), 1u);

  const auto e = f.receive(kOk);
  EXPECT_THAT(bodies(e.delivered), ElementsAre("m1"));
  EXPECT_TRUE(f.connection->canTake());
  EXPECT_THAT(f.send({}), HasSubstr("m3"));
  // Two answers in one read, the second split over two reads.
  const std::string two = std::string(kOk) + std::string(kOk);
  // The two answers make 76 bytes. The first read stops 5 short, so it holds all of the answer to
  // m2 and most of the one to m3, breaking off just before the value of Content-Length. The
  // unfinished part must be kept until the next read completes it.
  EXPECT_THAT(bodies(f.receive(two.substr(0, two.size() - 5)).delivered), ElementsAre("m2"));
  EXPECT_THAT(bodies(f.receive(two.substr(two.size() - 5)).delivered), ElementsAre("m3"));
  EXPECT_EQ(f.connection->state(), State::Open);
}

TEST(HttpClientConnection, WhileWritingItTakesNothingMore) {
  Fixture f;
  f.queue.push_back(job("m1"));
  std::string out;
  f.connection->take(f.queue, f.now(), out);
  // One of the two places is still free, so it is the unfinished write that holds further requests
  // back.
  EXPECT_FALSE(f.connection->canTake());
  f.connection->written();
  EXPECT_TRUE(f.connection->canTake());
}

// The reason comes from the first line of the body, or from the status line when the body is
// empty, as with "Busy". Control characters would spoil a log line, so the tab and the \x01 come
// out as spaces. The connection stays open: the request failed, but the answer was read to its
// end.
TEST(HttpClientConnection, AnotherStatusFailsTheRequestWithTheAnswersFirstLine) {
  struct Case {
    std::string answer;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\n\r\nno such agent\r\nx\r\n",
       "HTTP 404: no such agent"},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", "HTTP 503: Busy"},
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 5\r\n\r\na\tb\x01 ", "HTTP 400: a b "},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.send({"m1"});
    const auto e = f.receive(c.answer);
    EXPECT_THAT(failures(e), ElementsAre("m1: " + c.reason)) << c.answer;
    EXPECT_EQ(f.connection->state(), State::Open);
  }
}

// If the 100 were taken as the answer to m1, the 200 behind it would be bytes nobody asked for.
TEST(HttpClientConnection, AnInterimAnswerIsPassedOver) {
  Fixture f;
  f.send({"m1"});
  const auto e = f.receive(std::string("HTTP/1.1 100 Continue\r\n\r\n") + std::string(kOk));
  EXPECT_THAT(bodies(e.delivered), ElementsAre("m1"));
}

// A peer may close an idle connection just as a request goes out. On a connection that has already
// answered, a loss before any answer byte is taken as that case, and the requests go back in their
// old order, marked as retried.
TEST(HttpClientConnection, AReusedConnectionLostBeforeAnyAnswerByteSendsItsRequestsOnceMore) {
  Fixture f;
  f.send({"m1"});
  f.receive(kOk);  // reused from now on
  f.send({"m2", "m3"});
  const auto e = f.lose();
  EXPECT_TRUE(e.failed.empty());
  EXPECT_EQ(e.retried, 2u);
  ASSERT_EQ(e.requeued.size(), 2u);
  EXPECT_EQ(e.requeued[0].body, "m2");
  EXPECT_EQ(e.requeued[1].body, "m3");
  EXPECT_TRUE(e.requeued[0].retried);
  EXPECT_EQ(f.connection->state(), State::Closed);

  // On the next reused connection, a request already sent again fails.
  Fixture g;
  g.send({"m0"});
  g.receive(kOk);
  g.queue.push_back(job("m2"));
  // The mark travels with the job, so it still counts on another connection. m2 has used up its
  // one repeat and fails, while m4, lost in the same moment, may still go again.
  g.queue.back().retried = true;
  g.send({"m4"});
  const auto again = g.lose();
  EXPECT_THAT(failures(again), ElementsAre(HasSubstr("m2: connection lost before an answer: "
                                                     "connection reset by the peer (http://h0")));
  ASSERT_EQ(again.requeued.size(), 1u);
  EXPECT_EQ(again.requeued[0].body, "m4");
}

// Nothing was ever answered here, so the idle close that excuses a repeat cannot be the cause, and
// both requests fail.
TEST(HttpClientConnection, AFreshConnectionLostBeforeAnAnswerFailsItsRequests) {
  Fixture f;
  f.send({"m1", "m2"});
  const auto e = f.lose();
  EXPECT_EQ(e.failed.size(), 2u);
  EXPECT_TRUE(e.requeued.empty());
  EXPECT_EQ(e.retried, 0u);
}

// The peer had begun to answer m1 and so had received it; sending it again could deliver it twice.
// No byte of an answer to m2 had come, so m2 alone goes back.
TEST(HttpClientConnection, ARequestWhoseAnswerHadBegunIsNotSentAgain) {
  Fixture f;
  f.send({"m0"});
  f.receive(kOk);
  f.send({"m1", "m2"});
  f.receive("HTTP/1.1 200 OK\r\nContent-Le");
  const auto e = f.lose();
  EXPECT_THAT(failures(e), ElementsAre(HasSubstr("m1: connection lost before an answer")));
  ASSERT_EQ(e.requeued.size(), 1u);
  EXPECT_EQ(e.requeued[0].body, "m2");
}

// The peer announced the close, so m2 was not lost by accident. It goes back with retried still
// false and keeps its one repeat for a real loss.
TEST(HttpClientConnection, AnAnswerThatClosesSendsTheRequestsBehindItAgainUncounted) {
  Fixture f;
  f.send({"m1", "m2"});
  const auto e = f.receive("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(bodies(e.delivered), ElementsAre("m1"));
  ASSERT_EQ(e.requeued.size(), 1u);
  EXPECT_EQ(e.requeued[0].body, "m2");
  EXPECT_FALSE(e.requeued[0].retried);
  EXPECT_EQ(e.retried, 0u);
  EXPECT_EQ(f.connection->state(), State::Closed);
}

// With no Content-Length the body lasts until the connection ends, so m1 is settled by lose(true)
// and not by the bytes before it. A reset at the same point could mean a body cut short.
TEST(HttpClientConnection, AnAnswerEndedByTheConnectionsEndIsAnAnswer) {
  Fixture f;
  f.send({"m1"});
  f.receive("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody to the end");
  const auto e = f.lose(true);
  EXPECT_THAT(bodies(e.delivered), ElementsAre("m1"));
  EXPECT_TRUE(e.failed.empty());
  EXPECT_EQ(f.connection->state(), State::Closed);
}

TEST(HttpClientConnection, BytesNobodyAskedForOrAnUnreadableAnswerEndTheConnection) {
  Fixture f;
  f.send({"m1"});
  f.receive(kOk);
  // Nothing is in flight here, so even the start of a valid answer belongs to no request, and
  // later answers could be matched to the wrong ones.
  f.receive("HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(f.connection->state(), State::Closed);

  Fixture g;
  g.send({"m0"});
  g.receive(kOk);
  g.send({"m1", "m2"});
  const auto e = g.receive("NOT HTTP AT ALL\r\n\r\n");
  // Not the peer closing an idle connection: nothing goes again.
  EXPECT_THAT(failures(e),
              ElementsAre(HasSubstr("m1: unreadable answer"), HasSubstr("m2: unreadable answer")));
  EXPECT_TRUE(e.requeued.empty());
}

TEST(HttpClientConnection, TheRequestTimeoutRunsFromTheFirstWriteAndRestartsAtEachAnswer) {
  Fixture f;
  f.send({"m0"});
  f.receive(kOk);  // reused: a timeout is still never retried
  f.send({"m1", "m2"});
  EXPECT_TRUE(f.advance(4999).failed.empty());
  EXPECT_THAT(bodies(f.receive(kOk).delivered), ElementsAre("m1"));
  EXPECT_TRUE(f.advance(4999).failed.empty());
  // m1 and m2 were written at 1000 and m1 was answered at 5999, which started the time for m2
  // afresh. It runs out at 10999, nearly 10000 ms after m2 was written but exactly 5000 after the
  // last answer.
  const auto e = f.advance(1);
  EXPECT_THAT(failures(e), ElementsAre("m2: timeout after 5000 ms (http://h0.example:7788/acc); "
                                       "the message may still arrive"));
  EXPECT_TRUE(e.requeued.empty());
  EXPECT_EQ(f.connection->state(), State::Closed);
}

TEST(HttpClientConnection, AnUnusedConnectionClosesAfterTheIdleTime) {
  Fixture f;
  f.send({"m1"});
  f.receive(kOk);
  EXPECT_EQ(f.connection->deadline(), f.now() + f.settings.idleMillis);
  f.advance(f.settings.idleMillis - 1);
  EXPECT_EQ(f.connection->state(), State::Open);
  // Closing an idle connection is no failure: no request was under way, so the events stay empty.
  const auto e = f.advance(1);
  EXPECT_EQ(f.connection->state(), State::Closed);
  EXPECT_TRUE(e.failed.empty() && e.requeued.empty() && e.delivered.empty());
}

TEST(HttpClientConnection, ConnectingTriesEachUrlInTurnThenGivesUpWithEveryError) {
  Fixture f(2, false);
  EXPECT_EQ(f.connection->urlIndex(), 0u);
  const auto firstAttempt = f.connection->attempt();
  EXPECT_FALSE(f.advance(1999).unreachable);
  // The timeout of the first URL is kept for later and the second is tried at once; unreachable
  // stays unset while a URL is left. attempt() changes with it, so one attempt can be told from
  // the next.
  auto e = f.advance(1);  // the connect timeout
  EXPECT_FALSE(e.unreachable);
  EXPECT_EQ(f.connection->urlIndex(), 1u);
  EXPECT_NE(f.connection->attempt(), firstAttempt);
  EXPECT_EQ(f.connection->state(), State::Connecting);
  ClientEvents last;
  f.connection->connectFailed("connection refused", f.now(), last);
  ASSERT_TRUE(last.unreachable);
  // The errors are listed in the order of the attempts, each with its own URL, so the cause at the
  // first address is not hidden by the last.
  EXPECT_EQ(*last.unreachable,
            "platform unreachable: connect timeout after 2000 ms (http://h0.example:7788/acc); "
            "connection refused (http://h1.example:7788/acc)");
  EXPECT_EQ(f.connection->state(), State::Closed);
}

TEST(HttpClientConnection, ConnectingStartsAtThePreferredUrl) {
  auto urls = std::make_shared<std::vector<Url>>(
      std::vector<Url>{*parseUrl("http://a:1/acc"), *parseUrl("http://b:2/acc")});
  // Built without the fixture, which starts at the first URL. Starting at index 1, the attempts go
  // to b and then wrap round to a.
  ClientConnection c(ClientSettings{}, urls, 1);
  c.connect(0);
  EXPECT_EQ(c.url().host, "b");
  ClientEvents e;
  c.connectFailed("connection refused", 0, e);
  EXPECT_EQ(c.url().host, "a");
}

// The given reason is reported as it stands, without the URL that timeouts and lost connections
// add.
TEST(HttpClientConnection, AbortFailsWhatIsUnderWay) {
  Fixture f;
  f.send({"m1"});
  ClientEvents e;
  f.connection->abort("stopping", e);
  EXPECT_THAT(failures(e), ElementsAre("m1: stopping"));
  EXPECT_EQ(f.connection->state(), State::Closed);
}

}  // namespace
}  // namespace vemo::transport::http
