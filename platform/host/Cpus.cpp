// Counting the CPUs the process may use: sched_getaffinity and the cgroup
// CPU quota (v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us).
#include "host/Cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vemo::host {
namespace {

// Works out a CPU count by taking the size of the process's affinity mask, lowering it to the
// tightest control group quota found, and never going below 1. The quota search reads
// /proc/self/cgroup, turns its lines into directories under /sys/fs/cgroup, and climbs from each
// towards its root. A file that cannot be opened or understood counts as no quota, so a system
// without control groups ends with the affinity count alone.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Kernel files end in a newline, so trailing newlines and spaces go first; then the whole text
// must be one integer. "100000\n" gives 100000, "max" gives nothing, and a v1 "-1" parses and is
// turned away later by cpusOfQuota.
std::optional<long long> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

unsigned affinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Reached when the call fails, as it can where the kernel's mask is larger than cpu_set_t.
  // hardware_concurrency() may return 0, hence the floor.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The smallest quota on the way from the process's control group up to the
// root: a parent's quota limits its children too.
std::optional<unsigned> quotaCpus() {
  namespace fs = std::filesystem;
  const auto groups = readFile("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::optional<unsigned> least;
  const auto take = [&least](std::optional<unsigned> cpus) {
    if (cpus && (!least || *cpus < *least)) least = cpus;
  };
  std::istringstream lines(*groups);
  std::string line;
  while (std::getline(lines, line)) {
    // "ID:CONTROLLERS:PATH"; v2 is "0::PATH".
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // The leading slash must go: appending an absolute path to a root would replace the root.
    fs::path group = fs::path(line.substr(second + 1)).relative_path();
    std::vector<fs::path> roots;
    if (controllers.empty()) {
      roots = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      // The added commas make this match "cpu,cpuacct" but not "cpuset".
      roots = {fs::path("/sys/fs/cgroup") / controllers, "/sys/fs/cgroup/cpu"};
    } else {
      continue;
    }
    for (const auto& root : roots) {
      for (fs::path dir = root / group;; dir = dir.parent_path()) {
        if (controllers.empty()) {
          if (const auto max = readFile(dir / "cpu.max")) take(cpusOfCpuMax(*max));
        } else {
          const auto quota = readFile(dir / "cpu.cfs_quota_us");
          const auto period = readFile(dir / "cpu.cfs_period_us");
          if (quota && period) {
            const auto q = number(*quota);
            const auto p = number(*period);
            if (q && p) take(cpusOfQuota(*q, *p));
          }
        }
        // The last two tests end the climb at the top of the file system if it never meets root
        // exactly.
        if (dir == root || !dir.has_relative_path() || dir.parent_path() == dir) break;
      }
    }
  }
  return least;
}

}  // namespace

std::optional<unsigned> cpusOfQuota(long long quotaMicros, long long periodMicros) {
  if (quotaMicros <= 0 || periodMicros <= 0) return std::nullopt;
  // Rounds up: 150000 of 100000 gives 249999 / 100000 = 2. The cap below keeps the result within
  // unsigned.
  const long long cpus = (quotaMicros + periodMicros - 1) / periodMicros;
  return static_cast<unsigned>(std::min<long long>(cpus, 1 << 20));
}

std::optional<unsigned> cpusOfCpuMax(std::string_view cpuMax) {
  const auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = cpuMax.substr(0, space);
  if (quota == "max") return std::nullopt;
  const auto q = number(quota);
  const auto p = number(cpuMax.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return cpusOfQuota(*q, *p);
}

unsigned usableCpus() {
  unsigned cpus = affinityCpus();
  if (const auto quota = quotaCpus()) cpus = std::min(cpus, *quota);
  return std::max(1u, cpus);
}

}  // namespace vemo::host
