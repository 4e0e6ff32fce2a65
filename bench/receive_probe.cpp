// The receiving side's latency probe (see receive_probe.h).
#include "receive_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "transport/wire/Message.h"

namespace vemo::bench {
namespace {

// Measures one-way latency by putting a steady-clock reading in the message text and subtracting
// it from a second reading on arrival. The sending loop keeps one request outstanding, waiting for
// the HTTP answer before the next. Samples are gathered through `note`, and `summary` reduces them
// to percentiles. Both readings must come from the same machine's clock, which the loopback
// connection ensures.
constexpr std::string_view kProbe = "probe ";

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank, without interpolation: 5 samples at p=0.5 give index 2, and 101 samples at
  // p=0.99 give index 99.
  const auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(sorted.size() - 1)));
  return sorted[i];
}

}  // namespace

void ReceiveProbe::start(int cpu, int port, const lang::acl::ACLMessage& model,
                         const core::AID& sink) {
  // Room for 1,048,576 samples, about 17 minutes at one a millisecond, so that `note` does not
  // reallocate during that time.
  micros_.reserve(1 << 20);
  // The lambda holds copies, so the caller's `model` and `sink` need not outlive this call.
  thread_ = std::thread([this, cpu, port, model, sink] { run(cpu, port, model, sink); });
}

void ReceiveProbe::stop() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

bool ReceiveProbe::note(const std::string& content) {
  if (!content.starts_with(kProbe)) return false;
  const std::int64_t sent = std::atoll(content.c_str() + kProbe.size());
  micros_.push_back(static_cast<double>(steadyNanos() - sent) / 1000.0);
  return true;
}

std::string ReceiveProbe::summary() {
  // Sorts in place: `percentile` needs ascending order, and `back()` is then the maximum.
  std::sort(micros_.begin(), micros_.end());
  char text[160];
  std::snprintf(text, sizeof text, "probes=%zu probe_us_p50=%.0f p99=%.0f max=%.0f", micros_.size(),
                percentile(micros_, 0.5), percentile(micros_, 0.99),
                micros_.empty() ? 0.0 : micros_.back());
  return text;
}

void ReceiveProbe::run(int cpu, int port, lang::acl::ACLMessage model, const core::AID& sink) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<unsigned>(cpu), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::fprintf(stderr, "probe: cannot connect to port %d\n", port);
    close(fd);
    return;
  }
  std::string answer;
  char buffer[4096];
  auto next = std::chrono::steady_clock::now();
  while (!stop_.load(std::memory_order_relaxed)) {
    // Advances from the previous due time, not from now, so delays do not accumulate; after a 3 ms
    // stall the overdue probes go out without sleeping.
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    // Stamped after the sleep but before encoding, so the measured time includes encoding and
    // sending.
    model.setContent(std::string(kProbe) + std::to_string(steadyNanos()));
    const auto request = transport::wire::encodeMessage(model, {sink});
    const std::string text =
        "POST /acc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + request.contentType +
        "\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n\r\n" + request.body;
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
      break;
    }
    // The answer carries no body: its header's end is its end.
    answer.clear();
    // The blank line may be split across reads, so the search covers all the text gathered so far.
    while (answer.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        close(fd);
        return;
      }
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
}

}  // namespace vemo::bench
