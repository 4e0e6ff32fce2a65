// The admin API's handlers against a fake platform: paging, detail,
// starting, removing and writing to agents, health on the manual clock,
// and the answers to bad input.
#include "admin/Api.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "admin/FakeInspector.h"
#include "admin/Json.h"

namespace vemo::admin {
namespace {

using nlohmann::json;

// Calls Api::handle directly, without sockets, and checks the answers against a FakeInspector.
// Tests set up agents, the clock or figures in the fake, send requests through call or callJson,
// and then look in the fake for what changed. callJson also checks the status and content type
// before it parses the body. The closing tests need no fixture and call the parsing and event
// functions themselves.
class ApiTest : public ::testing::Test {
 protected:
  Response call(std::string method, std::string target, std::string body = {}) {
    return api.handle(Request{std::move(method), std::move(target), std::move(body)});
  }
  json callJson(std::string method, std::string target, std::string body = {},
                unsigned status = 200) {
    const Response r = call(std::move(method), std::move(target), std::move(body));
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.contentType, "application/json");
    return json::parse(r.body);
  }

  // Declared before `api`, which is built with it, and so destroyed after it.
  testing::FakeInspector fake;
  Api api{fake, ApiOptions{}};
};

TEST_F(ApiTest, PagesThroughAgentsInNameOrder) {
  // Three digits keep name order equal to number order; unpadded, a10 would sort before a2.
  for (int i = 0; i < 250; ++i) fake.addAgent(fmt::format("a{:03}", i));
  fake.addAgent("b1");
  std::vector<std::string> seen;
  std::string target = "/api/agents?prefix=a";
  // Three pages are expected, of 100, 100 and 50 agents; the bound of 10 ends the loop even if
  // `next` never becomes null.
  for (int page = 0; page < 10; ++page) {
    const json j = callJson("GET", target);
    for (const auto& a : j["agents"]) seen.push_back(a["name"].get<std::string>());
    if (j["next"].is_null()) break;
    EXPECT_EQ(j["agents"].size(), 100U) << "default limit";
    // `after` is exclusive, and the fake's `next` names the first agent left out. Passing on a100
    // would therefore lose it, so the last name shown, a099, is used.
    target = "/api/agents?prefix=a&after=" + j["agents"].back()["name"].get<std::string>();
  }
  ASSERT_EQ(seen.size(), 250U);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.front(), "a000");
  EXPECT_EQ(seen.back(), "a249");

  // Just a249 and b1 follow a248, so the page is exactly full and `next` must still be null.
  const json small = callJson("GET", "/api/agents?limit=2&after=a248");
  ASSERT_EQ(small["agents"].size(), 2U);
  EXPECT_EQ(small["agents"][1]["name"], "b1");
  EXPECT_TRUE(small["next"].is_null());
  const json first = small["agents"][0];
  for (const char* key : {"name", "class", "state", "shard", "queue", "received", "sent"}) {
    EXPECT_TRUE(first.contains(key)) << key;
  }
}

TEST_F(ApiTest, RefusesBadLimits) {
  // 0 and 1001 lie just outside the accepted range, whose upper end, 1000, is tried after the
  // loop; "10x" shows that a number with trailing text is refused whole.
  for (const char* limit : {"0", "1001", "x", "-1", "10x", ""}) {
    const json j = callJson("GET", fmt::format("/api/agents?limit={}", limit), "", 400);
    EXPECT_NE(j["error"].get<std::string>().find("limit"), std::string::npos) << limit;
  }
  EXPECT_EQ(callJson("GET", "/api/agents?limit=1000")["agents"].size(), 0U);
}

TEST_F(ApiTest, ShowsOneAgentWithArgumentsAndBehaviours) {
  AgentDetail d;
  d.summary.name = "a1";
  d.summary.className = "Ring";
  d.args = {"first=true", "<b>x</b>"};
  d.behaviours = {{"collector", "waiting-message", std::nullopt},
                  {"forwarder", "waiting-time", 1500}};
  fake.setDetail("a1", d);
  const json j = callJson("GET", "/api/agents/a1");
  EXPECT_EQ(j["args"], json({"first=true", "<b>x</b>"}));
  ASSERT_EQ(j["behaviours"].size(), 2U);
  EXPECT_EQ(j["behaviours"][0]["state"], "waiting-message");
  // A behaviour without a due time has no such key at all, rather than a null one.
  EXPECT_FALSE(j["behaviours"][0].contains("due"));
  EXPECT_EQ(j["behaviours"][1]["due"], 1500);
  EXPECT_EQ(j["behaviours"][1]["dueInMillis"], 500) << "the fake's clock reads 1000";

  EXPECT_EQ(callJson("GET", "/api/agents/nobody", "", 404)["error"], "no such agent: nobody");
  EXPECT_EQ(callJson("GET", "/api/agents/a%31")["name"], "a1") << "percent-decoded";
  // The path has to be split before it is decoded: %2F then stays inside one name, while the plain
  // slash in the last request makes two segments and gives 404.
  fake.addAgent("x/y");
  EXPECT_EQ(callJson("GET", "/api/agents/x%2Fy")["name"], "x/y") << "an escaped '/' in a name";
  callJson("GET", "/api/agents/x/y", "", 404);
}

TEST_F(ApiTest, StartsAgentsAndRefusesBadRequestsWithoutChanges) {
  const json created =
      callJson("POST", "/api/agents", R"({"name":"n1","class":"Ring","args":["k=v"]})", 201);
  EXPECT_EQ(created["name"], "n1");
  // agent() returns a copy taken under the fake's lock; n1 must exist for this to be read.
  EXPECT_EQ(fake.agent("n1")->args, std::vector<std::string>{"k=v"});

  struct Case {
    const char* body;
    unsigned status;
    const char* says;
  };
  // Runs after n1 was created, which the first row needs for its 409. The other rows must fail
  // before an agent is stored, so the count after the loop is still 1.
  const Case cases[] = {
      {R"({"name":"n1","class":"Ring"})", 409, "in use"},
      {R"({"name":"n2","class":"Nope"})", 400, "unknown class"},
      {R"({"name":"n2"})", 400, "\"class\" is missing"},
      {R"({"class":"Ring"})", 400, "\"name\" is missing"},
      {R"({"name":7,"class":"Ring"})", 400, "\"name\" must be a string"},
      {R"({"name":"n2","class":"Ring","args":"k=v"})", 400, "array of strings"},
      {R"({"name":"n2","class":"Ring","args":[1]})", 400, "array of strings"},
      {R"(["n2"])", 400, "JSON object"},
      {R"({"name":)", 400, "not valid JSON"},
      {"", 400, "not valid JSON"},
  };
  for (const auto& c : cases) {
    const json j = callJson("POST", "/api/agents", c.body, c.status);
    EXPECT_NE(j["error"].get<std::string>().find(c.says), std::string::npos)
        << c.body << " -> " << j.dump();
  }
  EXPECT_EQ(fake.size(), 1U);
}

TEST_F(ApiTest, RemovesAgents) {
  fake.addAgent("a1");
  EXPECT_EQ(callJson("DELETE", "/api/agents/a1")["removed"], "a1");
  EXPECT_EQ(fake.size(), 0U);
  // The same request again: the agent is gone, so the fake's removeAgent returns false and the
  // answer is 404.
  callJson("DELETE", "/api/agents/a1", "", 404);
}

TEST_F(ApiTest, SendsMessagesToAgents) {
  fake.addAgent("a1");
  callJson("POST", "/api/agents/a1/messages",
           R"({"performative":"request","content":"<img src=x>","conversation-id":"c7"})", 202);
  callJson("POST", "/api/agents/a1/messages", R"({"content":"plain"})", 202);
  // A copy of the list, so the count at the end of the test has to ask the fake again.
  const auto sent = fake.sent();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].to, "a1");
  EXPECT_EQ(sent[0].msg.performative, "request");
  EXPECT_EQ(sent[0].msg.content, "<img src=x>");
  EXPECT_EQ(sent[0].msg.conversationId, "c7");
  EXPECT_EQ(sent[1].msg.performative, "inform") << "the default";

  EXPECT_NE(callJson("POST", "/api/agents/a1/messages", R"({"performative":"shout"})", 400)["error"]
                .get<std::string>()
                .find("unknown performative"),
            std::string::npos);
  // Content of the wrong type is 400, an unknown agent 404, and a known path with the wrong method
  // 405. None of them may reach the list of sent messages, which stays at two.
  callJson("POST", "/api/agents/a1/messages", R"({"content":5})", 400);
  callJson("POST", "/api/agents/zz/messages", R"({"content":"x"})", 404);
  callJson("GET", "/api/agents/a1/messages", "", 405);
  EXPECT_EQ(fake.sent().size(), 2U);
}

TEST_F(ApiTest, HealthNamesAWorkerStuckInOneStep) {
  // Worker 1 is in a step since 1000, the clock's starting time. Worker 0 is not in one, so its
  // older time of 0 must not make it count as stalled.
  fake.progress = {{0, false, 0}, {1, true, 1000}};
  EXPECT_EQ(callJson("GET", "/health")["status"], "ok");
  fake.clock.set(1000 + api.options().stallMillis - 1);
  EXPECT_EQ(callJson("GET", "/health")["status"], "ok");
  // The limit itself already counts as stalled; one millisecond less, just above, is still
  // healthy.
  fake.clock.set(1000 + api.options().stallMillis);
  const json j = callJson("GET", "/health", "", 503);
  EXPECT_EQ(j["status"], "stalled");
  EXPECT_NE(j["error"].get<std::string>().find("worker 1"), std::string::npos);
  ASSERT_EQ(j["stalled"].size(), 1U);
  EXPECT_EQ(j["stalled"][0]["worker"], 1);
}

TEST_F(ApiTest, AnswersUnknownPathsAndMethodsWithJsonErrors) {
  // A known path with the wrong method gives 405, an unknown path 404, and an escape without hex
  // digits 400; all must carry a JSON error.
  const struct {
    const char* method;
    const char* target;
    unsigned status;
  } cases[] = {
      {"GET", "/api/nothing", 404},   {"GET", "/api/agents/a/b", 404}, {"PUT", "/api/agents", 405},
      {"POST", "/metrics", 405},      {"DELETE", "/health", 405},      {"GET", "/bad%zz", 400},
      {"POST", "/api/platform", 405}, {"GET", "/static/none.js", 404},
  };
  for (const auto& c : cases) {
    const Response r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_TRUE(json::parse(r.body).contains("error")) << r.body;
  }
}

TEST_F(ApiTest, ServesThePageAtEachViewsAddress) {
  // Each view's address, with or without an agent or a query, must return HTML that loads the
  // console script, so that it can be opened directly.
  for (const char* path : {"/", "/agents", "/agents/a1", "/sniffer?agents=a1,a2", "/overview"}) {
    const Response r = call("GET", path);
    EXPECT_EQ(r.status, 200U) << path;
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8") << path;
    EXPECT_NE(r.body.find("/static/console.js"), std::string::npos) << path;
  }
  EXPECT_EQ(call("GET", "/static/console.js").contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(call("GET", "/static/console.css").contentType, "text/css; charset=utf-8");
}

TEST_F(ApiTest, PlatformFigures) {
  fake.addAgent("a1");
  const json j = callJson("GET", "/api/platform");
  EXPECT_EQ(j["name"], "fake");
  EXPECT_EQ(j["agents"], 1);
  EXPECT_EQ(j["failed"]["no_such_agent"], 3);
  EXPECT_FALSE(j.contains("http")) << "no transport figures: none shown, not zeros";

  // Four different numbers, so that two figures swapped in the answer would show.
  fake.transport = admin::TransportGauges{2, 1, 5, 1234};
  const json t = callJson("GET", "/api/platform")["http"];
  EXPECT_EQ(t, (json{{"connectionsIn", 2},
                     {"connectionsOut", 1},
                     {"queuedMessages", 5},
                     {"queuedBytes", 1234}}));
}

TEST(ApiParsing, SplitsTargetsAndAgentLists) {
  // In the query "a+b%2C" becomes "a b,", as plus stands for a space there, and "flag" without an
  // equals sign is present with an empty value. A name that was not given yields null.
  const auto t = parseTarget("/api/a%20b?x=1&y=a+b%2C&flag&=v");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/api/a b");
  // Asserted because the next line dereferences the pointer.
  ASSERT_NE(t->param("y"), nullptr);
  EXPECT_EQ(*t->param("y"), "a b,");
  EXPECT_EQ(*t->param("flag"), "");
  EXPECT_EQ(t->param("z"), nullptr);
  // One hex digit, or none as in the next line, makes the whole target fail rather than keeping
  // the percent sign as text.
  EXPECT_FALSE(parseTarget("/x?a=%4"));
  EXPECT_FALSE(parseTarget("/x%"));

  // Spaces around names are trimmed and the empty entry between the two commas is dropped.
  EXPECT_EQ(parseAgentList(" a1, a2 ,,a3"), (AgentFilter{"a1", "a2", "a3"}));
  EXPECT_TRUE(parseAgentList("").empty());
}

TEST(ApiParsing, EventsAreJsonWithTheirText) {
  MessageEvent e;
  e.sender = "a1";
  e.receivers = {"a2"};
  e.performative = "propagate";
  // The byte 0xff cannot occur in UTF-8, and nlohmann's dump throws on it by default. It must come
  // out as U+FFFD, the bytes EF BF BD, while the markup passes through unchanged.
  e.setContent("<img src=x onerror=alert(1)>\n\xff");
  e.delivered = false;
  e.reason = "no such agent: a2";
  const json j = json::parse(eventJson(e));
  EXPECT_EQ(j["content"], "<img src=x onerror=alert(1)>\n\xEF\xBF\xBD") << "bad UTF-8 replaced";
  EXPECT_EQ(j["delivered"], false);
  EXPECT_EQ(j["reason"], "no such agent: a2");
  EXPECT_EQ(j["receivers"], json({"a2"}));
}

}  // namespace
}  // namespace vemo::admin
