// How many CPUs the host may use: the default number of worker threads.
#pragma once

#include <optional>
#include <string_view>

namespace vemo::host {

// The CPUs in the process's affinity mask (taskset, cpuset), capped by the
// CPU quota of its control group where one is set (a container's --cpus),
// at least 1.
unsigned usableCpus();

// The CPUs a quota grants, rounded up: from cgroup v2's cpu.max ("max
// 100000" or "150000 100000") or v1's quota and period (quota -1: none).
// Nothing when there is no quota or the text is not understood.
std::optional<unsigned> cpusOfCpuMax(std::string_view cpuMax);
std::optional<unsigned> cpusOfQuota(long long quotaMicros, long long periodMicros);

}  // namespace vemo::host
