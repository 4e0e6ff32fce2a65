// The console's API: routing, request checks, and the JSON of each answer.
#include "admin/Api.h"

#include <fmt/format.h>

#include <charconv>

#include "admin/Json.h"
#include "admin/Metrics.h"
#include "admin/WebAssets.h"
#include "vemo/lang/acl/ACLMessage.h"

namespace vemo::admin {
namespace {

using nlohmann::json;

// The content type is left at the default of Response, application/json, so the answers built here
// need only a status and a body.
Response jsonResponse(unsigned status, const json& body) {
  Response r;
  r.status = status;
  r.body = dumpJson(body);
  return r;
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which percentDecode takes
// as a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so text produced by an escape is not decoded again: "%2541" becomes "%41".
// With plusIsSpace a '+' turns into a space, as in query strings; in paths it stays a plus.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text. For "%4" at i = 0 the size is 2, so 2 >= 2 refuses
      // it; "%41" has size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the character '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Shared by the agent list and the single agent's detail, so both show a summary under the same
// keys.
json agentJson(const AgentSummary& a) {
  return {{"name", a.name},   {"class", a.className},   {"state", a.state}, {"shard", a.shard},
          {"queue", a.queue}, {"received", a.received}, {"sent", a.sent}};
}

// The page's own addresses: each view of the single-page console.
bool isPagePath(std::string_view path) {
  return path == "/" || path == "/overview" || path == "/agents" || path == "/sniffer" ||
         path.rfind("/agents/", 0) == 0;
}

// A string member of `body`, or an error naming it.
std::optional<std::string> stringField(const json& body, const char* key, bool required,
                                       std::string& error) {
  // A null member counts as absent. An absent optional member returns nullopt and leaves `error`
  // untouched, so callers with optional fields must look at `error`, not at the result, to tell
  // absent from wrong.
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    if (required) error = fmt::format("\"{}\" is missing", key);
    return std::nullopt;
  }
  if (!it->is_string()) {
    error = fmt::format("\"{}\" must be a string", key);
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Parses a JSON object body, or says why it is not one.
std::optional<json> objectBody(const Request& r, std::string& error) {
  // The false turns exceptions off: bad input comes back as a discarded value, which must be
  // tested before anything else is asked of it.
  json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded()) {
    error = "the body is not valid JSON";
    return std::nullopt;
  }
  if (!body.is_object()) {
    error = "the body must be a JSON object";
    return std::nullopt;
  }
  return body;
}

}  // namespace

// The first of several equal keys wins: "limit=5&limit=9" yields 5. The pointer refers into
// `query`, so it holds only as long as the Target does.
const std::string* Target::param(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Splits at '?', '&' and '=' first and decodes the pieces afterwards, so an escaped separator
// stays data: "a=b%26c" is one parameter with the value "b&c". A single malformed escape rejects
// the whole target.
std::optional<Target> parseTarget(std::string_view target) {
  Target t;
  const auto q = target.find('?');
  // Without a '?', `q` is npos and substr takes the whole target as the path.
  t.rawPath = std::string(target.substr(0, q));
  auto path = percentDecode(t.rawPath, false);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  if (q == std::string_view::npos) return t;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Skips the empty pieces that "a=1&&b=2" or a trailing '&' leaves behind.
    if (item.empty()) continue;
    const auto eq = item.find('=');
    auto key = percentDecode(item.substr(0, eq), true);
    // A piece without '=' is a key with an empty value. Only the first '=' splits, so "k=a=b"
    // gives the value "a=b".
    auto value = percentDecode(eq == std::string_view::npos ? "" : item.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    t.query.emplace_back(std::move(*key), std::move(*value));
  }
  return t;
}

// Trims spaces around each name and drops empty ones, so "a1, ,a2," names a1 and a2. No escapes
// are decoded here; the text must already be decoded.
AgentFilter parseAgentList(std::string_view list) {
  AgentFilter agents;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) agents.emplace(name);
  }
  return agents;
}

std::string eventJson(const MessageEvent& e) {
  json j = {{"time", e.timeMillis},     {"sender", e.sender},
            {"receivers", e.receivers}, {"performative", e.performative},
            {"content", e.content},     {"conversation-id", e.conversationId},
            {"delivered", e.delivered}};
  // Optional keys: "truncated" appears only when true and "reason" only for a message that was not
  // delivered, so readers must accept their absence.
  if (e.truncated) j["truncated"] = true;
  if (!e.delivered) j["reason"] = e.reason;
  return dumpJson(j);
}

Response errorResponse(unsigned status, std::string_view message) {
  return jsonResponse(status, json{{"error", message}});
}

Api::Api(Inspector& inspector, ApiOptions options) : inspector_(inspector), options_(options) {}

// Tries the routes in order and lets the first match answer. Each route checks the method itself,
// so a wrong method on a known path gets 405, while an unknown path falls through to the 404 at
// the end.
Response Api::handle(const Request& request) {
  const auto target = parseTarget(request.target);
  if (!target) return errorResponse(400, "malformed percent-escape in the request target");
  const std::string& path = target->path;
  const std::string& method = request.method;
  // HEAD follows the GET routes and yields the same Response, body included.
  const bool get = method == "GET" || method == "HEAD";

  if (path == "/health") return get ? health() : errorResponse(405, "use GET for /health");
  if (path == "/metrics") {
    if (!get) return errorResponse(405, "use GET for /metrics");
    Response r;
    r.contentType = kMetricsContentType;
    r.body = metricsText(inspector_.metrics());
    return r;
  }
  if (path == "/api/platform") {
    if (!get) return errorResponse(405, "use GET for /api/platform");
    const PlatformInfo p = inspector_.platform();
    json body{{"name", p.name},
              {"addresses", p.addresses},
              {"version", p.version},
              {"uptimeMillis", p.uptimeMillis},
              {"threads", p.threads},
              {"agents", p.agents},
              {"delivered", p.delivered},
              {"failed", p.failed},
              {"sentRemote", p.sentRemote},
              {"memoryBytes", p.residentBytes},
              {"cpuSeconds", p.cpuSeconds}};
    // Without transport figures the "http" key is left out altogether rather than filled with
    // zeros.
    if (const auto& t = p.transport) {
      body["http"] = json{{"connectionsIn", t->connectionsIn},
                          {"connectionsOut", t->connectionsOut},
                          {"queuedMessages", t->queuedMessages},
                          {"queuedBytes", t->queuedBytes}};
    }
    return jsonResponse(200, body);
  }
  if (path == "/api/classes") {
    if (!get) return errorResponse(405, "use GET for /api/classes");
    return jsonResponse(200, json{{"classes", inspector_.agentClasses()}});
  }
  if (path == "/api/agents") {
    if (get) return agentsPage(*target);
    if (method == "POST") return startAgent(request);
    return errorResponse(405, "use GET or POST for /api/agents");
  }
  static constexpr std::string_view kAgentPrefix = "/api/agents/";
  // Matches on the raw path, because a name may hold an escaped '/'. For
  // "/api/agents/a%2Fb/messages" the raw rest splits into "a%2Fb" and "/messages", and the name
  // then decodes to "a/b"; the decoded path would split after "a".
  if (target->rawPath.rfind(kAgentPrefix, 0) == 0) {
    // "/api/agents/NAME" or "/api/agents/NAME/messages", NAME escaped.
    const std::string_view rest = std::string_view(target->rawPath).substr(kAgentPrefix.size());
    const auto slash = rest.find('/');
    const std::string_view tail =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const auto decoded = percentDecode(rest.substr(0, slash), false);
    // Only an empty tail or exactly "/messages" is known, so "/api/agents/bob/" with its trailing
    // slash is a 404, as is an empty name.
    if (!decoded || decoded->empty() || (!tail.empty() && tail != "/messages")) {
      return errorResponse(404, fmt::format("no such resource: {}", path));
    }
    const std::string& name = *decoded;
    if (!tail.empty()) {
      if (method != "POST") return errorResponse(405, "use POST to send a message");
      return sendToAgent(name, request);
    }
    if (get) return agentDetail(name);
    if (method == "DELETE") {
      if (!inspector_.removeAgent(name)) {
        return errorResponse(404, fmt::format("no such agent: {}", name));
      }
      return jsonResponse(200, json{{"removed", name}});
    }
    return errorResponse(405, "use GET or DELETE for an agent");
  }
  if (path == "/api/messages") return errorResponse(405, "use GET for the message stream");

  // Every view of the console gets the same index page; any other path is looked up as an asset
  // under its own name. The method is checked after the lookup, so an unknown path stays a 404
  // whatever the method.
  if (const WebAsset* asset = findWebAsset(isPagePath(path) ? "/index.html" : path)) {
    if (!get) return errorResponse(405, "use GET for the console's pages");
    Response r;
    r.contentType = std::string(asset->contentType);
    r.body = std::string(asset->body);
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
  }
  return errorResponse(404, fmt::format("no such resource: {}", path));
}

Response Api::agentsPage(const Target& t) {
  std::size_t limit = options_.defaultLimit;
  if (const std::string* text = t.param("limit")) {
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    // The number must fill the whole text: "12x" stops early, "-1" and "" do not parse, and a
    // value too large for `n` sets `ec`. All of them get 400, as do 0 and anything above maxLimit;
    // nothing is clamped.
    if (ec != std::errc() || end != text->data() + text->size() || n == 0 ||
        n > options_.maxLimit) {
      return errorResponse(
          400, fmt::format("limit must be a whole number from 1 to {}", options_.maxLimit));
    }
    limit = static_cast<std::size_t>(n);
  }
  const std::string* prefix = t.param("prefix");
  const std::string* after = t.param("after");
  const AgentPage page = inspector_.agents(prefix ? *prefix : "", after ? *after : "", limit);
  json agents = json::array();
  for (const auto& a : page.agents) agents.push_back(agentJson(a));
  json body{{"agents", std::move(agents)}};
  // "next" is present in every page, as null when there is no further name to give.
  body["next"] = page.next ? json(*page.next) : json(nullptr);
  return jsonResponse(200, body);
}

Response Api::agentDetail(std::string_view name) {
  const auto detail = inspector_.agent(name);
  if (!detail) return errorResponse(404, fmt::format("no such agent: {}", name));
  json j = agentJson(detail->summary);
  j["args"] = detail->args;
  json behaviours = json::array();
  // Read once, so every behaviour of the answer is measured against the same moment.
  const std::int64_t now = inspector_.nowMillis();
  for (const auto& b : detail->behaviours) {
    json item{{"kind", b.kind}, {"state", b.state}};
    if (b.dueMillis) {
      item["due"] = *b.dueMillis;
      // With a due time of 10500 and now at 10000 this is 500; it goes negative once the due time
      // has passed.
      item["dueInMillis"] = *b.dueMillis - now;
    }
    behaviours.push_back(std::move(item));
  }
  j["behaviours"] = std::move(behaviours);
  return jsonResponse(200, j);
}

Response Api::startAgent(const Request& r) {
  std::string error;
  const auto body = objectBody(r, error);
  if (!body) return errorResponse(400, error);
  const auto name = stringField(*body, "name", true, error);
  // Looks at "class" only when "name" was good, so `error` keeps the message about the first field
  // that failed.
  const auto className = name ? stringField(*body, "class", true, error) : std::nullopt;
  if (!name || !className) return errorResponse(400, error);
  std::vector<std::string> args;
  // An absent or null "args" means no arguments. One element that is not a string refuses the
  // request before any agent is started.
  if (const auto it = body->find("args"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return errorResponse(400, "\"args\" must be an array of strings");
    for (const auto& a : *it) {
      if (!a.is_string()) return errorResponse(400, "\"args\" must be an array of strings");
      args.push_back(a.get<std::string>());
    }
  }
  const StartResult result = inspector_.startAgent(*name, *className, args);
  switch (result.outcome) {
    case StartOutcome::Started:
      return jsonResponse(201, json{{"name", *name}, {"class", *className}});
    case StartOutcome::NameInUse:
      return errorResponse(409, result.message);
    case StartOutcome::UnknownClass:
    case StartOutcome::Invalid:
      break;
  }
  return errorResponse(400, result.message);
}

Response Api::sendToAgent(std::string_view name, const Request& r) {
  std::string error;
  const auto body = objectBody(r, error);
  if (!body) return errorResponse(400, error);
  ConsoleMessage msg;
  const auto performative = stringField(*body, "performative", false, error);
  // The performative is optional, so an empty result alone is no failure; only a filled `error`
  // is.
  if (!error.empty()) return errorResponse(400, error);
  msg.performative = performative.value_or("inform");
  if (lang::acl::ACLMessage::performativeCode(msg.performative) == lang::acl::ACLMessage::UNKNOWN) {
    return errorResponse(400, fmt::format("unknown performative \"{}\"", msg.performative));
  }
  const auto content = stringField(*body, "content", false, error);
  const auto conversation = stringField(*body, "conversation-id", false, error);
  // One check serves both fields. If both have the wrong type, the message about "conversation-id"
  // replaces the one about "content".
  if (!error.empty()) return errorResponse(400, error);
  msg.content = content.value_or("");
  msg.conversationId = conversation.value_or("");
  if (!inspector_.sendMessage(name, msg)) {
    return errorResponse(404, fmt::format("no such agent: {}", name));
  }
  return jsonResponse(202, json{{"sent", name}});
}

Response Api::health() {
  const std::int64_t now = inspector_.nowMillis();
  json stalled = json::array();
  std::string first;
  for (const auto& w : inspector_.workers()) {
    const std::int64_t busyFor = now - w.busySinceMillis;
    // Idle workers are skipped whatever their busySinceMillis says. With stallMillis at 5000, a
    // step of 4999 ms passes and one of 5000 ms counts as stalled.
    if (!w.busy || busyFor < options_.stallMillis) continue;
    stalled.push_back(json{{"worker", w.index}, {"busyMillis", busyFor}});
    // The error text describes the first stalled worker only; the "stalled" array lists them all.
    if (first.empty()) {
      first = fmt::format("worker {} has run one step for {} ms", w.index, busyFor);
    }
  }
  if (stalled.empty()) return jsonResponse(200, json{{"status", "ok"}});
  // The 503 lets a probe that looks only at the status notice the stall.
  return jsonResponse(503, json{{"status", "stalled"}, {"error", first}, {"stalled", stalled}});
}

}  // namespace vemo::admin
