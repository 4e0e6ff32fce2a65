// Small-block memory: every size gets a block of its own, aligned for an
// object of that size, that keeps what is written to it; freed blocks are
// reused; blocks move between threads, also past a thread's end.
#include "values/SmallBlocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace vemo::memory {
namespace {

std::size_t alignmentOf(const void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  return a & (~a + 1);  // the lowest set bit
}

struct Block {
  unsigned char* p;
  std::size_t bytes;
};

// Fills a block with a pattern of its own.
void fill(const Block& b) { std::memset(b.p, static_cast<int>(b.bytes & 0xFF), b.bytes); }
bool intact(const Block& b) {
  for (std::size_t i = 0; i < b.bytes; ++i) {
    if (b.p[i] != static_cast<unsigned char>(b.bytes & 0xFF)) return false;
  }
  return true;
}

TEST(SmallBlocks, EverySizeGetsItsOwnAlignedBlockThatKeepsItsBytes) {
  std::vector<Block> blocks;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t bytes = 1; bytes <= kMaxSmallBlock + 40; ++bytes) {
      Block b{static_cast<unsigned char*>(allocateSmall(bytes)), bytes};
      ASSERT_NE(b.p, nullptr);
      const std::size_t rounded = (bytes + 7) / 8 * 8;
      EXPECT_GE(alignmentOf(b.p), rounded % 16 == 0 ? 16u : 8u) << bytes;
      fill(b);
      blocks.push_back(b);
    }
  }
  // No two overlap: each still holds its own pattern.
  for (const Block& b : blocks) EXPECT_TRUE(intact(b)) << b.bytes;
  for (const Block& b : blocks) freeSmall(b.p, b.bytes);
  freeSmall(nullptr, 8);
}

TEST(SmallBlocks, AFreedBlockServesTheNextOfItsSize) {
  void* a = allocateSmall(40);
  freeSmall(a, 40);
  void* b = allocateSmall(37);  // the same 40-byte size
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(a, b);
#endif
  freeSmall(b, 37);
}

TEST(SmallBlocks, BlocksMoveBetweenThreadsAndOutliveTheirThread) {
  // Made on one thread, written and freed on others, some after their
  // maker ended: every block stays whole until freed.
  constexpr int kBlocks = 20'000;  // past what one thread keeps of a size
  std::vector<Block> made;
  std::thread maker([&] {
    for (int i = 0; i < kBlocks; ++i) {
      const std::size_t bytes = 8 + static_cast<std::size_t>(i % 6) * 8;
      made.push_back({static_cast<unsigned char*>(allocateSmall(bytes)), bytes});
      fill(made.back());
    }
  });
  maker.join();
  std::thread freer([&] {
    for (const Block& b : made) {
      EXPECT_TRUE(intact(b));
      freeSmall(b.p, b.bytes);
    }
  });
  freer.join();
  // What the freer handed over is taken by others, each block once.
  std::vector<Block> again(static_cast<std::size_t>(kBlocks));
  std::thread taker([&] {
    for (std::size_t i = 0; i < again.size(); ++i) {
      const std::size_t bytes = 8 + (i % 6) * 8;
      again[i] = {static_cast<unsigned char*>(allocateSmall(bytes)), bytes};
      fill(again[i]);
    }
  });
  taker.join();
  std::set<unsigned char*> distinct;
  for (const Block& b : again) {
    EXPECT_TRUE(intact(b));
    distinct.insert(b.p);
  }
  EXPECT_EQ(distinct.size(), again.size());
  for (const Block& b : again) freeSmall(b.p, b.bytes);
}

}  // namespace
}  // namespace vemo::memory
