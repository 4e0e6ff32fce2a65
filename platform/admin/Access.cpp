// The admin listener's access rules.
#include "admin/Access.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vemo::admin {
namespace {

// Decides whether an admin request may go on and, if not, with which status and message it is
// refused. checkAccess() tests the Host header, then the token, then the origin, and the first
// test that fails gives the answer. For the first test, hostPart() reduces the header to a bare
// lower-case name, which is compared with the configured names and the loopback forms.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host part of a Host header: "name", "name:port", "[v6]" or "[v6]:port".
// nullopt when malformed.
std::optional<std::string> hostPart(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::string_view host = header;
  std::string_view port;
  // In "[::1]:8080" the bracket closes at index 4, so host becomes "::1" and port "8080".
  if (header.front() == '[') {
    const auto close = header.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = header.substr(1, close - 1);
    const std::string_view rest = header.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = header.rfind(':'); colon != std::string_view::npos) {
    host = header.substr(0, colon);
    port = header.substr(colon + 1);
    // An IPv6 address without brackets is refused, since its last colon could not be told from the
    // one before a port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  // An empty port passes, so "name:" is read like "name".
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return lower(host);
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // The suffix has ten characters, so the size test demands a label in front of it.
  if (h.size() > 10 && h.substr(h.size() - 10) == ".localhost") return true;
  // 127.0.0.0/8 in dotted form.
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (const char c : h) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool sameSecret(std::string_view a, std::string_view b) noexcept {
  // Missing bytes count as zero in the loop, so "ab" and "ab" plus a zero byte match at every
  // position; this flag tells them apart. The loop has no early exit.
  unsigned diff = a.size() == b.size() ? 0U : 1U;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::optional<Refusal> checkAccess(const AccessRules& rules, const RequestFacts& r) {
  const auto host = hostPart(r.host);
  if (!host) return Refusal{400, "the request has no valid Host header"};
  const bool own = std::any_of(rules.hosts.begin(), rules.hosts.end(),
                               [&](const std::string& h) { return lower(h) == *host; });
  if (!own && !isLoopbackHost(*host)) {
    return Refusal{403, fmt::format("Host \"{}\" is not this console's address", r.host)};
  }
  if (!rules.token.empty()) {
    static constexpr std::string_view kBearer = "Bearer ";
    const bool header = r.authorization.size() > kBearer.size() &&
                        r.authorization.substr(0, kBearer.size()) == kBearer &&
                        sameSecret(r.authorization.substr(kBearer.size()), rules.token);
    const bool query = r.queryToken != nullptr && sameSecret(*r.queryToken, rules.token);
    if (!header && !query) return Refusal{401, "a valid bearer token is needed"};
  }
  if (r.method != "GET" && r.method != "HEAD") {
    const std::string console = fmt::format("http://{}", lower(r.host));
    if (!r.origin || lower(*r.origin) != console) {
      return Refusal{403, fmt::format("a {} request must come from the console's own origin {}",
                                      r.method, console)};
    }
  }
  return std::nullopt;
}

}  // namespace vemo::admin
