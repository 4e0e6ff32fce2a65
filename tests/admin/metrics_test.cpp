// The Prometheus exposition: families, label escaping, and the lateness
// histogram's cumulative buckets.
#include "admin/Metrics.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vemo::admin {
namespace {

// Compares whole lines, so a sample whose value merely starts the same does not pass: looking for
// "vemo_agents{state=\"running\"} 3" fails on a line ending in 30.
bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

TEST(Metrics, WritesEachFamilyWithTypeAndSamples) {
  MetricsSnapshot m;
  m.agentsByState = {{"running", 3}, {"starting", 1}};
  m.delivered = 42;
  m.failedByReason = {{"no_such_agent", 2}};
  m.httpSentByStatus = {{"200", 5}, {"failed", 1}};
  m.mailboxSum = 7;
  m.mailboxMax = 4;
  m.residentBytes = 1048576;
  m.cpuSeconds = 1.5;
  m.startTimeSeconds = 1700000000.25;
  // The four values come out below in this order: connections in, connections out, queued
  // messages, queued bytes.
  m.transport = TransportGauges{2, 1, 5, 1234};
  const std::string text = metricsText(m);
  for (const char* line : {
           "# TYPE vemo_agents gauge",
           "vemo_agents{state=\"running\"} 3",
           "# TYPE vemo_messages_delivered_total counter",
           "vemo_messages_delivered_total 42",
           "vemo_messages_failed_total{reason=\"no_such_agent\"} 2",
           "vemo_http_messages_sent_total{status=\"failed\"} 1",
           "vemo_mailbox_messages{stat=\"max\"} 4",
           "# TYPE vemo_behaviour_lateness_seconds histogram",
           "process_resident_memory_bytes 1048576",
           "process_cpu_seconds_total 1.5",
           "process_start_time_seconds 1700000000.25",
           "# TYPE vemo_http_connections_open gauge",
           "vemo_http_connections_open{direction=\"in\"} 2",
           "vemo_http_connections_open{direction=\"out\"} 1",
           "# TYPE vemo_http_outgoing_queue_messages gauge",
           "vemo_http_outgoing_queue_messages 5",
           "# TYPE vemo_http_outgoing_queue_bytes gauge",
           "vemo_http_outgoing_queue_bytes 1234",
       }) {
    // A failure prints the whole exposition after the missing line, so a wrong value can be told
    // from an absent family.
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
  // Every sample line belongs to a family announced before it.
  std::istringstream in(text);
  std::string family;
  for (std::string l; std::getline(in, l);) {
    // "# TYPE " is 7 characters, so the name runs from index 7 to the next space: "# TYPE
    // vemo_agents gauge" gives "vemo_agents".
    if (l.rfind("# TYPE ", 0) == 0) family = l.substr(7, l.find(' ', 7) - 7);
    if (l.empty() || l[0] == '#') continue;
    // A prefix match rather than equality, because samples carry labels and histogram samples add
    // _bucket, _sum or _count to the family name.
    EXPECT_EQ(l.rfind(family, 0), 0U) << l;
  }
  // The transport gauges are optional; with none set, their families must vanish entirely instead
  // of showing zeros.
  m.transport.reset();
  const std::string without = metricsText(m);
  // The second name is a common prefix, so one search covers both the queue's message and byte
  // families.
  for (const char* name : {"vemo_http_connections_open", "vemo_http_outgoing_queue"}) {
    EXPECT_EQ(without.find(name), std::string::npos)
        << name << ": not written when the transport does not report it";
  }
}

TEST(Metrics, LatenessBucketsAreCumulative) {
  MetricsSnapshot m;
  // The index is the lateness in whole milliseconds, 0 to 999, and the last slot, 1000, gathers
  // whatever is later than that.
  m.latenessMillis.assign(1001, 0);
  m.latenessMillis[0] = 10;    // on time
  m.latenessMillis[3] = 5;     // 3 ms late
  m.latenessMillis[700] = 1;   // 0.7 s late
  m.latenessMillis[1000] = 2;  // more than the table holds
  // The sum is kept apart from the table, since slot 1000 has lost the real lateness. Here 5 steps
  // of 3 ms, one of 700 ms and two taken as 2000 ms make 4715 ms, written as 4.715 s.
  m.latenessSumMillis = 15 + 700 + 2 * 2000;
  const std::string text = metricsText(m);
  // Each bucket includes the ones below it: 10 on time, 15 once the 3 ms steps fall under 0.005,
  // 16 once the 700 ms step falls under 1, and 18 at +Inf. The two steps in slot 1000 must not
  // show up in le="1".
  const char* lines[] = {
      "vemo_behaviour_lateness_seconds_bucket{le=\"0.001\"} 10",
      "vemo_behaviour_lateness_seconds_bucket{le=\"0.002\"} 10",
      "vemo_behaviour_lateness_seconds_bucket{le=\"0.005\"} 15",
      "vemo_behaviour_lateness_seconds_bucket{le=\"0.5\"} 15",
      "vemo_behaviour_lateness_seconds_bucket{le=\"1\"} 16",
      "vemo_behaviour_lateness_seconds_bucket{le=\"+Inf\"} 18",
      "vemo_behaviour_lateness_seconds_count 18",
      "vemo_behaviour_lateness_seconds_sum 4.715",
  };
  for (const char* line : lines) EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
}

TEST(Metrics, EscapesLabelValues) {
  // Quote, backslash and newline are the three characters escaped. A raw newline would end the
  // sample line early, and a raw quote would end the label value.
  EXPECT_EQ(escapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  MetricsSnapshot m;
  m.failedByReason = {{"odd \"reason\"", 1}};
  // Checks that the writer itself applies the escaping to a reason, not just that the helper
  // works.
  EXPECT_TRUE(
      hasLine(metricsText(m), "vemo_messages_failed_total{reason=\"odd \\\"reason\\\"\"} 1"));
}

}  // namespace
}  // namespace vemo::admin
