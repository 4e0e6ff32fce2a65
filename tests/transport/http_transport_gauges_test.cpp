// The HTTP transport's gauges: connections open in each direction and the
// messages and bytes waiting for other hosts, as another thread reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "transport/HttpPeers.h"

namespace vemo::transport::http {
namespace {

using namespace test;

// The body's size of a raw request: what follows its header.
std::size_t bodySize(const std::string& request) {
  const auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? 0 : request.size() - end - 4;
}

TEST(HttpTransportGauges, CountWhatIsOpenAndWaitingUntilItIsAnsweredOrFailsBack) {
  HttpTransport::Options o;
  o.requestTimeoutMillis = 60'000;
  Node a(o, /*manualClock=*/true);
  Inbox& alice = a.recorder("alice");
  a.start();
  const auto stats = [&a] { return a.transport->stats(); };
  EXPECT_EQ(stats().connectionsIn, 0u);
  EXPECT_EQ(stats().connectionsOut, 0u);
  EXPECT_EQ(stats().queuedMessages, 0u);
  EXPECT_EQ(stats().queuedBytes, 0u);

  // A peer that never answers: three messages wait on one connection.
  auto silent =
      std::make_unique<FakePeer>([](int, int) { return std::optional<FakePeer::Reply>(); });
  const core::AID x = remote("x@silent", {silent->url()});
  for (const char* content : {"one", "two", "three"}) {
    a.platform->deliver(message(a.aid("alice"), {x}, content));
  }
  ASSERT_TRUE(eventually([&] { return silent->requests().size() == 3; }));
  std::size_t bytes = 0;
  for (const auto& r : silent->requests()) bytes += bodySize(r);
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(stats().queuedMessages, 3u);
  EXPECT_EQ(stats().queuedBytes, bytes);
  EXPECT_EQ(stats().connectionsOut, 1u);

  // Another host's connection to this one counts as incoming while open.
  {
    Node b;
    b.recorder("bob");
    b.start();
    b.platform->deliver(message(b.aid("bob"), {a.aid("alice")}, "hello"));
    ASSERT_TRUE(eventually([&] { return stats().connectionsIn == 1; }, [&] { a.step(); }));
    ASSERT_TRUE(eventually([&] { return alice.size() == 1; }, [&] { a.step(); }));
    b.transport->stop();
    EXPECT_TRUE(eventually([&] { return stats().connectionsIn == 0; }));
  }

  // The peer goes away: its messages fail back, and nothing waits or is open.
  silent.reset();
  EXPECT_TRUE(eventually([&] {
    const auto s = stats();
    return s.queuedMessages == 0 && s.queuedBytes == 0 && s.connectionsOut == 0;
  }));
  EXPECT_TRUE(eventually([&] { return alice.size() == 4; }, [&] { a.step(); }));
  EXPECT_EQ(stats().failed, 3u);
}

}  // namespace
}  // namespace vemo::transport::http
