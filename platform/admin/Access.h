// Who may use the admin listener: the checks every request passes before
// the API sees it. Plain functions, so that the tests can state the rules.
//
// - The Host header must name the listener's own address or a loopback name
//   (a page of another site whose name resolves to this machine cannot
//   read the API: DNS rebinding).
// - With a token, every request carries it: "Authorization: Bearer TOKEN",
//   or, where a browser cannot set headers (the page, its event stream),
//   the query parameter "token".
// - Requests that change state (anything but GET and HEAD) carry an Origin
//   header naming the console itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::admin {

struct AccessRules {
  // Names of the listener besides the loopback ones: the address as given
  // and as bound (and this machine's name when bound to all interfaces).
  std::vector<std::string> hosts;
  std::string token;  // empty: none needed
};

struct RequestFacts {
  std::string_view method;
  std::string_view host;  // the Host header ("" when absent)
  std::optional<std::string_view> origin;
  std::string_view authorization;  // the Authorization header
  const std::string* queryToken = nullptr;
};

struct Refusal {
  unsigned status;
  std::string message;
};

// nullopt when the request may go on.
std::optional<Refusal> checkAccess(const AccessRules& rules, const RequestFacts& r);

// Whether the address is a loopback one (127.0.0.0/8, ::1) or "localhost".
bool isLoopbackHost(std::string_view host);

// Compares in time that depends on the lengths only.
bool sameSecret(std::string_view a, std::string_view b) noexcept;

}  // namespace vemo::admin
