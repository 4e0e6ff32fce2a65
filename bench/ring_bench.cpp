// The idle ring in one process: N ring agents (ring=N, block=5000, the
// first with first=true) on a few worker threads, their trace written to a
// file. Reports start-up time, resident memory per agent, CPU use, and how
// late behaviour steps ran against their due time over a steady window.
//
//   vemo_ring_bench [--agents N] [--threads T] [--seconds S] [--block MS] [--trace FILE]
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "agent/SampleAgent3.h"
#include "vemo/runtime/Platform.h"

namespace {

using Clock = std::chrono::steady_clock;

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

vemo::runtime::LatenessStats minus(vemo::runtime::LatenessStats a,
                                   const vemo::runtime::LatenessStats& b) {
  a.steps -= b.steps;
  a.runs -= b.runs;
  for (std::size_t i = 0; i < a.histogram.size() && i < b.histogram.size(); ++i)
    a.histogram[i] -= b.histogram[i];
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  long agents = 100'000;
  unsigned threads = 2;
  double seconds = 20;
  int block = 5000;
  std::string tracePath = "/tmp/vemo_ring_bench.trace";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--agents")
      agents = std::atol(v);
    else if (a == "--threads")
      threads = static_cast<unsigned>(std::atoi(v));
    else if (a == "--seconds")
      seconds = std::atof(v);
    else if (a == "--block")
      block = std::atoi(v);
    else if (a == "--trace")
      tracePath = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  const int fd = ::open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(tracePath.c_str());
    return 1;
  }
  const long rssEmpty = residentKiB();
  const auto t0 = Clock::now();
  {
    vemo::runtime::PlatformOptions o;
    o.name = "bench";
    o.threads = threads;
    auto sink =
        std::make_shared<vemo::runtime::FdTraceSink>(fd, vemo::runtime::FdTraceSink::Options{});
    vemo::runtime::Platform platform(o, std::make_shared<vemo::runtime::SteadyClock>(), sink);
    auto firstArgs = std::make_shared<vemo::core::Arguments>();
    auto args = std::make_shared<vemo::core::Arguments>();
    for (auto* list : {firstArgs.get(), args.get()}) {
      list->emplace_back(fmt::format("ring={}", agents));
      list->emplace_back(fmt::format("block={}", block));
    }
    firstArgs->emplace_back(std::string("first=true"));
    // As the host does: created on one thread per worker, in ranges.
    platform.reserveAgents(static_cast<std::size_t>(agents));
    platform.addAgents(static_cast<std::size_t>(agents), [&](std::size_t i) {
      return vemo::runtime::Platform::NewAgent{fmt::format("a{}", i + 1),
                                               std::make_unique<Torvane::SampleAgent3>(),
                                               i == 0 ? firstArgs : args};
    });
    const auto created = Clock::now();
    platform.start();
    platform.startAgents();
    // Start-up is done once every agent is through setup(). (Counting
    // steps instead would end it early with many agents: the collectors of
    // those started first run again every 500 ms meanwhile.)
    while (platform.startedAgents() < static_cast<std::size_t>(agents)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss = residentKiB();
    // The heap's own view: bytes in live blocks, and bytes free but kept.
    const struct mallinfo2 heap = mallinfo2();
    const auto before = platform.lateness();
    platform.resetLatenessMax();
    const double cpu0 = cpuSeconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = cpuSeconds();
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const auto window = minus(platform.lateness(), before);
    platform.stop();

    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("agents=%ld threads=%u block=%d\n", agents, threads, block);
    std::printf("create_ms=%.0f startup_ms=%.0f\n", ms(created - t0), ms(started - t0));
    std::printf("rss_kib=%ld empty_rss_kib=%ld bytes_per_agent=%.0f\n", rss, rssEmpty,
                static_cast<double>(rss - rssEmpty) * 1024.0 / static_cast<double>(agents));
    std::printf("heap_in_use_per_agent=%.0f heap_free_per_agent=%.0f\n",
                static_cast<double>(heap.uordblks) / static_cast<double>(agents),
                static_cast<double>(heap.fordblks) / static_cast<double>(agents));
    std::printf("window_s=%.1f steps=%llu steps_per_s=%.0f cpu_pct=%.1f\n", wall,
                static_cast<unsigned long long>(window.steps),
                static_cast<double>(window.steps) / wall, 100.0 * (cpu1 - cpu0) / wall);
    std::printf("late_ms_p50=%lld late_ms_p99=%lld late_ms_max=%lld\n",
                static_cast<long long>(window.percentile(0.5)),
                static_cast<long long>(window.percentile(0.99)),
                static_cast<long long>(window.maxMillis));
  }
  ::close(fd);
  return 0;
}
