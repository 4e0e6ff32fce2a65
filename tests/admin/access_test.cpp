// The admin listener's access rules: Host names, bearer tokens, and the
// origin of requests that change state.
#include "admin/Access.h"

#include <gtest/gtest.h>

namespace vemo::admin {
namespace {

// Runs checkAccess over a table of requests and compares the status of the refusal, or 0 when
// there is none, with the expected one. The rows cover Host names first, then the Origin of
// requests that change state, then tokens. A second test calls the helpers for loopback names and
// secrets directly.
TEST(AdminAccess, Rules) {
  const std::string token = "s3cret";
  struct Case {
    const char* what;
    bool withToken;
    const char* method;
    const char* host;
    std::optional<std::string_view> origin;
    const char* authorization;
    const char* queryToken;
    unsigned status;  // 0: allowed
  };
  const Case cases[] = {
      {"loopback name", false, "GET", "localhost:8080", {}, "", nullptr, 0},
      {"loopback address", false, "GET", "127.0.0.1:8080", {}, "", nullptr, 0},
      {"IPv6 loopback", false, "GET", "[::1]:8080", {}, "", nullptr, 0},
      {"own address", false, "GET", "10.1.2.3:8080", {}, "", nullptr, 0},
      {"own address, any case", false, "GET", "Console.Example:1", {}, "", nullptr, 0},
      {"rebinding name", false, "GET", "evil.example:8080", {}, "", nullptr, 403},
      {"look-alike", false, "GET", "127.0.0.1.evil.example", {}, "", nullptr, 403},
      {"no Host", false, "GET", "", {}, "", nullptr, 400},
      {"bad port", false, "GET", "localhost:80x", {}, "", nullptr, 400},
      {"POST from the console", false, "POST", "localhost:8080", "http://localhost:8080", "",
       nullptr, 0},
      {"POST without Origin", false, "POST", "localhost:8080", {}, "", nullptr, 403},
      {"POST from elsewhere", false, "POST", "localhost:8080", "http://evil.example", "", nullptr,
       403},
      {"DELETE from another port", false, "DELETE", "localhost:8080", "http://localhost:9", "",
       nullptr, 403},
      {"opaque origin", false, "POST", "localhost:8080", "null", "", nullptr, 403},
      {"token in header", true, "GET", "localhost:1", {}, "Bearer s3cret", nullptr, 0},
      {"token in query", true, "GET", "localhost:1", {}, "", "s3cret", 0},
      {"no token", true, "GET", "localhost:1", {}, "", nullptr, 401},
      {"wrong token", true, "GET", "localhost:1", {}, "Bearer s3cre", "s3cretX", 401},
      {"other scheme", true, "GET", "localhost:1", {}, "Basic s3cret", nullptr, 401},
      {"token but foreign origin", true, "POST", "localhost:1", "http://evil.example",
       "Bearer s3cret", nullptr, 403},
  };
  for (const auto& c : cases) {
    AccessRules rules{{"10.1.2.3", "console.example"}, c.withToken ? token : ""};
    const std::string query = c.queryToken ? c.queryToken : "";
    // The facts point at `query`, so it has to live until checkAccess returns; null marks a
    // request without a token parameter.
    RequestFacts facts{c.method, c.host, c.origin, c.authorization,
                       c.queryToken ? &query : nullptr};
    const auto refusal = checkAccess(rules, facts);
    EXPECT_EQ(refusal ? refusal->status : 0U, c.status) << c.what;
  }
}

TEST(AdminAccess, LoopbackNamesAndSecrets) {
  for (const char* h :
       {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1", "a.localhost"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  for (const char* h : {"128.0.0.1", "127.0.0.1.x", "127.0.0", "localhost.example", "::2"}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  // A common beginning is not enough; the lengths must agree too.
  EXPECT_FALSE(sameSecret("abc", "abcd"));
  EXPECT_FALSE(sameSecret("", "a"));
}

}  // namespace
}  // namespace vemo::admin
