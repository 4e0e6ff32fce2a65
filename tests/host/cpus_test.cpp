// The default number of worker threads: the CPUs the process may use.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <optional>

#include "host/Cpus.h"

namespace vemo::host {
namespace {

TEST(CpusOfQuota, RoundsUpTheGrantedCpus) {
  EXPECT_EQ(cpusOfCpuMax("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpusOfCpuMax("200000 100000\n"), 2u);
  EXPECT_EQ(cpusOfCpuMax("150000 100000"), 2u);
  EXPECT_EQ(cpusOfCpuMax("50000 100000"), 1u);
  EXPECT_EQ(cpusOfCpuMax(""), std::nullopt);
  EXPECT_EQ(cpusOfCpuMax("lots 100000"), std::nullopt);
  EXPECT_EQ(cpusOfQuota(-1, 100000), std::nullopt);  // v1: no quota
  EXPECT_EQ(cpusOfQuota(400000, 100000), 4u);
  EXPECT_EQ(cpusOfQuota(400000, 0), std::nullopt);
}

// The affinity mask counts, not the machine's cores: pinned to one CPU, the
// host would start one worker.
TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const unsigned all = usableCpus();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&saved)));

  std::size_t one = CPU_SETSIZE;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      one = cpu;
      break;
    }
  }
  ASSERT_LT(one, std::size_t{CPU_SETSIZE});
  cpu_set_t single;
  CPU_ZERO(&single);
  CPU_SET(one, &single);
  ASSERT_EQ(sched_setaffinity(0, sizeof single, &single), 0);
  const unsigned pinned = usableCpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace vemo::host
