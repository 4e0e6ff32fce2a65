// The Prometheus exposition: one HELP and TYPE line per family, then its
// samples.
#include "admin/Metrics.h"

#include <fmt/format.h>

#include <array>

namespace vemo::admin {
namespace {

// Turns one metrics snapshot into exposition text. metricsText drives a Writer that appends to a
// single string: family writes the header lines, sample adds the values below them, and take moves
// the finished text out, so it comes last. Label values pass through label, which escapes them
// before they reach sample. The samples of a family must directly follow its header, so a new
// sample belongs inside its family's block.
class Writer {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // Doubled braces are fmt's escape for literal ones, so a label gives name{state="running"} 3.
  // The labels text goes in as it is and must already be escaped, as label does.
  template <class V>
  void sample(std::string_view name, V value, std::string_view labels = {}) {
    if (labels.empty()) {
      out_ += fmt::format("{} {}\n", name, value);
    } else {
      out_ += fmt::format("{}{{{}}} {}\n", name, labels, value);
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string label(std::string_view key, std::string_view value) {
  return fmt::format("{}=\"{}\"", key, escapeLabelValue(value));
}

// Bucket bounds of the lateness histogram, in milliseconds.
constexpr std::array<std::uint64_t, 10> kLatenessBoundsMillis = {1,  2,   5,   10,  20,
                                                                 50, 100, 200, 500, 1000};

}  // namespace

// Works in one pass over the input, so the backslashes it adds are not escaped again: a"b becomes
// a\"b, and a single backslash becomes two.
std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (const char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string metricsText(const MetricsSnapshot& m) {
  Writer w;
  w.family("vemo_agents", "gauge", "Agents of this host by state.");
  for (const auto& [state, n] : m.agentsByState) w.sample("vemo_agents", n, label("state", state));

  w.family("vemo_messages_delivered_total", "counter",
           "Messages taken from their queue by local agents.");
  w.sample("vemo_messages_delivered_total", m.delivered);
  w.family("vemo_messages_failed_total", "counter",
           "Messages that could not be delivered and failed back to their sender, by reason.");
  // With an empty map the family still gets its header, only without samples.
  for (const auto& [reason, n] : m.failedByReason) {
    w.sample("vemo_messages_failed_total", n, label("reason", reason));
  }

  w.family("vemo_http_messages_sent_total", "counter",
           "Messages sent to other hosts over HTTP, by the status the peer answered.");
  for (const auto& [status, n] : m.httpSentByStatus) {
    w.sample("vemo_http_messages_sent_total", n, label("status", status));
  }
  w.family("vemo_http_requests_received_total", "counter",
           "Requests other hosts sent over HTTP, by the status this host answered.");
  for (const auto& [status, n] : m.httpReceivedByStatus) {
    w.sample("vemo_http_requests_received_total", n, label("status", status));
  }

  w.family("vemo_mailbox_messages", "gauge", "Messages waiting in agents' queues.");
  // Both figures share one family and differ by the stat label, so adding up the whole family
  // would mix a total with a maximum.
  w.sample("vemo_mailbox_messages", m.mailboxSum, label("stat", "sum"));
  w.sample("vemo_mailbox_messages", m.mailboxMax, label("stat", "max"));

  w.family("vemo_behaviour_runs_total", "counter", "Behaviour steps run.");
  w.sample("vemo_behaviour_runs_total", m.behaviourRuns);

  w.family("vemo_behaviour_lateness_seconds", "histogram",
           "How late timed behaviour steps started against their due time.");
  // The count takes in every entry, the final "more" one included, and serves both the +Inf bucket
  // and the _count sample, which the format requires to be equal.
  std::uint64_t count = 0;
  for (const auto n : m.latenessMillis) count += n;
  for (const auto bound : kLatenessBoundsMillis) {
    // Buckets are cumulative, so each bound sums again from 0 ms. Counts {5, 3, 2, 1} give 8
    // within 1 ms, 10 within 2 ms and every larger bound, and 11 for +Inf. Writing ms + 1 < size()
    // rather than ms < size() - 1 keeps an empty vector from wrapping round; its buckets are all
    // 0.
    std::uint64_t within = 0;
    // The last entry of the counts is "more", never within a finite bound.
    for (std::size_t ms = 0; ms + 1 < m.latenessMillis.size() && ms <= bound; ++ms) {
      within += m.latenessMillis[ms];
    }
    w.sample("vemo_behaviour_lateness_seconds_bucket", within,
             label("le", fmt::format("{}", static_cast<double>(bound) / 1000.0)));
  }
  w.sample("vemo_behaviour_lateness_seconds_bucket", count, label("le", "+Inf"));
  // The snapshot holds milliseconds while the metric is in seconds, as are the bucket bounds
  // above.
  w.sample("vemo_behaviour_lateness_seconds_sum",
           static_cast<double>(m.latenessSumMillis) / 1000.0);
  w.sample("vemo_behaviour_lateness_seconds_count", count);

  // Without transport figures these families are left out altogether, rather than shown as zeros.
  if (const auto& t = m.transport) {
    w.family("vemo_http_connections_open", "gauge",
             "HTTP connections of the transport between hosts open now, by direction.");
    w.sample("vemo_http_connections_open", t->connectionsIn, label("direction", "in"));
    w.sample("vemo_http_connections_open", t->connectionsOut, label("direction", "out"));
    w.family("vemo_http_outgoing_queue_messages", "gauge",
             "Messages for other hosts not yet answered or failed back.");
    w.sample("vemo_http_outgoing_queue_messages", t->queuedMessages);
    w.family("vemo_http_outgoing_queue_bytes", "gauge",
             "Encoded size of the messages for other hosts not yet answered or failed back.");
    w.sample("vemo_http_outgoing_queue_bytes", t->queuedBytes);
  }

  w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.sample("process_resident_memory_bytes", m.residentBytes);
  w.family("process_cpu_seconds_total", "counter", "Total user and system CPU time in seconds.");
  w.sample("process_cpu_seconds_total", m.cpuSeconds);
  w.family("process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.");
  w.sample("process_start_time_seconds", m.startTimeSeconds);
  return w.take();
}

}  // namespace vemo::admin
