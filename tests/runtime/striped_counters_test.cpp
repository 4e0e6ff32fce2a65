// Counters bumped from many threads at once: a read is the sum of every
// thread's bumps, kind by kind.
#include "runtime/StripedCounters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vemo::runtime::detail {
namespace {

TEST(StripedCounters, SumsEachKindOverAllThreadsThoughTheyShareStripes) {
  StripedCounters<3> counters;
  // More threads than stripes, so that some share one.
  constexpr int kThreads = 40;
  constexpr int kBumps = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counters, t] {
      for (int i = 0; i < kBumps; ++i) {
        counters.add(0);
        if (t % 2 == 0) counters.add(2, 3);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counters.load(0), std::uint64_t{kThreads} * kBumps);
  EXPECT_EQ(counters.load(1), 0u);
  EXPECT_EQ(counters.load(2), std::uint64_t{kThreads / 2} * kBumps * 3);
}

}  // namespace
}  // namespace vemo::runtime::detail
