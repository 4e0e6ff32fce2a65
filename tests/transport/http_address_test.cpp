// Addresses of the HTTP transport: URLs, listen addresses and networks.
#include "transport/http/Address.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vemo::transport::http {
namespace {

TEST(HttpUrl, ReadsHostPortAndTarget) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* hostHeader;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7788/acc", "127.0.0.1", 7788, "/acc", "127.0.0.1:7788"},
      {"HTTP://Example.org/acc", "Example.org", 80, "/acc", "Example.org:80"},
      {"http://localhost:7788", "localhost", 7788, "/", "localhost:7788"},
      {"http://[::1]:7788/acc?x=1#frag", "::1", 7788, "/acc?x=1", "[::1]:7788"},
      {"http://h?q", "h", 80, "/?q", "h:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = parseUrl(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->hostHeader(), c.hostHeader);
    // The text is kept as given, including the case of the scheme and the fragment that target
    // leaves out.
    EXPECT_EQ(url->text, c.text);
  }
}

// A bad URL gives an empty optional, whereas parseHostPort() throws. Port 0 is refused here
// because nobody can connect to it.
TEST(HttpUrl, RefusesWhatItCannotConnectTo) {
  for (const char* text :
       {"", "http://", "https://h/acc", "ftp://h", "h:7788/acc", "http://:7788/acc",
        "http://h:0/acc", "http://h:65536/acc", "http://h:77x/acc", "http://u@h/acc",
        "http://[::1/acc", "http://[nonsense]:80/", "http://a b/acc", "http://h/a b",
        "http://h:/acc"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseUrl(text).has_value());
  }
}

// Port 0 is accepted for listening, where it asks the system to pick a free port. An IPv6 address
// must stand in brackets: in "::1:80" the port could not be told from the address.
TEST(HttpHostPort, ReadsAndWritesListenAddresses) {
  const auto v4 = parseHostPort("127.0.0.1:0");
  EXPECT_EQ(v4.host, "127.0.0.1");
  EXPECT_EQ(v4.port, 0);
  const auto v6 = parseHostPort("[::1]:7788");
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, 7788);
  EXPECT_EQ(formatHostPort(v6.host, v6.port), "[::1]:7788");
  EXPECT_EQ(formatHostPort("localhost", 1), "localhost:1");
  for (const char* bad :
       {"127.0.0.1", "127.0.0.1:", ":80", "h:99999", "::1:80", "[::1]80", "h:-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseHostPort(bad), std::invalid_argument);
  }
}

TEST(HttpNetworkList, MatchesAddressesByPrefix) {
  NetworkList list;
  list.add("127.0.0.0/8");
  list.add("::1");
  list.add("10.1.2.128/25");
  list.add("fd00::/8");
  struct Case {
    const char* address;
    bool in;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"128.0.0.1", false},
      {"::1", true},
      {"::2", false},
      {"10.1.2.128", true},
      {"10.1.2.255", true},
      {"10.1.2.127", false},
      {"fd12:3456::1", true},
      {"fe80::1", false},
      {"::ffff:127.0.0.1", true},  // IPv4 seen on an IPv6 socket
      {"::ffff:10.1.2.1", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(list.contains(std::string_view(c.address)), c.in);
  }
  EXPECT_EQ(list.texts().size(), 4u);
}

TEST(HttpNetworkList, WholeRangesAndRefusals) {
  NetworkList all4;
  all4.add("0.0.0.0/0");
  EXPECT_TRUE(all4.contains(std::string_view("203.0.113.9")));
  EXPECT_FALSE(all4.contains(std::string_view("2001:db8::1")));
  NetworkList all6;
  all6.add("::/0");
  EXPECT_TRUE(all6.contains(std::string_view("2001:db8::1")));
  EXPECT_TRUE(all6.contains(std::string_view("203.0.113.9")));

  NetworkList list;
  for (const char* bad :
       {"", "127.0.0.1/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "host/8", "10.0.0/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(list.add(bad), std::invalid_argument);
  }
  // A refused entry leaves nothing behind in the list.
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace vemo::transport::http
