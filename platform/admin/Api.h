// The console's HTTP API as plain functions of a request: JSON answers for
// /api/..., the metrics exposition, health, and the embedded page. The
// admin server does the network and the access checks; everything it
// answers (apart from message streams) comes from `Api::handle`.
//
// Threading: `handle` may be called from any thread; it calls the
// Inspector, which is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/Inspector.h"
#include "admin/MessageTap.h"

namespace vemo::admin {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  std::string body;
};

struct Response {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the type
};

struct ApiOptions {
  // A worker running one step for longer than this is stalled.
  std::int64_t stallMillis = 5000;
  std::size_t defaultLimit = 100;
  std::size_t maxLimit = 1000;
};

// A request target split into its path (percent-decoded) and query
// parameters (decoded, '+' as space). nullopt for malformed escapes.
struct Target {
  std::string path;
  std::string rawPath;  // as sent, for paths whose segments may hold '/' escaped
  std::vector<std::pair<std::string, std::string>> query;
  const std::string* param(std::string_view key) const;
};
std::optional<Target> parseTarget(std::string_view target);

// The agents a stream request names ("a1,a2"; absent or empty: all).
AgentFilter parseAgentList(std::string_view list);

// One message event as the JSON of a stream's `data:` line.
std::string eventJson(const MessageEvent& e);

// A JSON error body {"error": message}.
Response errorResponse(unsigned status, std::string_view message);

class Api {
 public:
  Api(Inspector& inspector, ApiOptions options = {});

  Response handle(const Request& request);

  const ApiOptions& options() const noexcept { return options_; }

 private:
  Response agentsPage(const Target& t);
  Response agentDetail(std::string_view name);
  Response startAgent(const Request& r);
  Response sendToAgent(std::string_view name, const Request& r);
  Response health();

  Inspector& inspector_;
  ApiOptions options_;
};

}  // namespace vemo::admin
