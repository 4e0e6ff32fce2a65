// Which regions of the process go onto 2 MB pages, and that they do.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "host/HugePages.h"

namespace vemo::host {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A region's lines as /proc/self/smaps gives them: the maps line, then
// its figures, of which the resident size counts here.
std::string smapsEntry(const std::string& mapsLine, std::size_t residentKiB) {
  return mapsLine + "\nSize:           " + std::to_string(residentKiB) +
         " kB\nRss:            " + std::to_string(residentKiB) +
         " kB\nVmFlags: rd wr mr mw me ac sd\n";
}

TEST(DenseAnonymousRegions, TakesOnlyPrivateWritableAnonymousMemoryOfTheSizeMostlyInMemory) {
  struct Case {
    const char* line;
    std::size_t residentMiB;
    bool taken;
  };
  const Case cases[] = {
      {"7f0000000000-7f0004000000 rw-p 00000000 00:00 0 ", 64, true},  // an arena, 64 MiB
      {"55d000000000-55d002000000 rw-p 00000000 00:00 0                          [heap]", 32, true},
      {"7f1000000000-7f1002000000 rw-p 00000000 00:00 0    [anon:glibc: malloc arena]", 30, true},
      {"7f0000000000-7f0004000000 rw-p 00000000 00:00 0 ", 48, true},   // three quarters
      {"7f0000000000-7f0004000000 rw-p 00000000 00:00 0 ", 47, false},  // sparser
      {"7f2000000000-7f2001000000 rw-p 00000000 00:00 0 ", 16, false},  // 16 MiB: too small
      {"7f3000000000-7f3004000000 r--p 00000000 00:00 0 ", 64, false},  // read-only
      {"7f4000000000-7f4004000000 ---p 00000000 00:00 0 ", 64, false},  // an arena's reserve
      {"7f5000000000-7f5004000000 rw-s 00000000 00:05 1234  /dev/zero (deleted)", 64, false},
      {"7f6000000000-7f6004000000 rw-p 00001000 08:01 5678  /var/lib/data.bin", 64, false},
      {"7ffc00000000-7ffc04000000 rw-p 00000000 00:00 0                          [stack]", 64,
       false},
      {"not a line", 64, false},
      {"7f7000000000-7f6000000000 rw-p 00000000 00:00 0 ", 64, false},  // end before begin
  };
  for (const Case& c : cases) {
    const auto got = denseAnonymousRegions(smapsEntry(c.line, c.residentMiB * 1024), 32 * kMiB);
    EXPECT_EQ(got.size(), c.taken ? 1u : 0u) << c.line << " with " << c.residentMiB << " MiB";
  }

  // Each region's figures are its own; the last one needs no final newline.
  std::string smaps = smapsEntry("7f0000000000-7f0004000000 rw-p 00000000 00:00 0 ", 64 * 1024) +
                      smapsEntry("7f3000000000-7f3004000000 rw-p 00000000 00:00 0 ", 1024) +
                      smapsEntry("55d000000000-55d002000000 rw-p 00000000 00:00 0  [heap]", 32768);
  smaps.pop_back();
  const auto got = denseAnonymousRegions(smaps, 32 * kMiB);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (MemoryRegion{0x7f0000000000, 0x7f0004000000}));
  EXPECT_EQ(got[1], (MemoryRegion{0x55d000000000, 0x55d002000000}));
}

// Huge pages backing [begin, end), from the region's lines in smaps.
std::size_t hugeBytesIn(std::uintptr_t begin) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::uintptr_t b = 0;
    if (std::sscanf(line.c_str(), "%lx-", &b) == 1 && line.find(' ') != std::string::npos &&
        line.find('-') < line.find(' ')) {
      inside = b == begin;
      continue;
    }
    std::size_t kib = 0;
    if (inside && std::sscanf(line.c_str(), "AnonHugePages: %zu kB", &kib) == 1) return kib << 10;
  }
  return 0;
}

// An anonymous region of `size` bytes aligned to 2 MiB, the first
// `touched` of them touched as 4 KiB pages; unmapped at the end of the test.
class TouchedRegion {
 public:
  explicit TouchedRegion(std::size_t size) : TouchedRegion(size, size) {}
  TouchedRegion(std::size_t size, std::size_t touched) : size_(size) {
    raw_ = ::mmap(nullptr, size + 2 * kMiB, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw_ == MAP_FAILED) return;
    begin_ = (reinterpret_cast<std::uintptr_t>(raw_) + 2 * kMiB - 1) & ~(2 * kMiB - 1);
    // Kept off 2 MiB pages while touched, should the system give them to all.
    if (::madvise(data(), size, MADV_NOHUGEPAGE) != 0) return;
    std::memset(data(), 1, touched);
  }
  ~TouchedRegion() {
    if (raw_ != MAP_FAILED) ::munmap(raw_, size_ + 2 * kMiB);
  }
  TouchedRegion(const TouchedRegion&) = delete;
  TouchedRegion& operator=(const TouchedRegion&) = delete;

  bool ok() const { return raw_ != MAP_FAILED && begin_ != 0; }
  char* data() const { return reinterpret_cast<char*>(begin_); }
  std::uintptr_t begin() const { return begin_; }

 private:
  std::size_t size_;
  void* raw_ = MAP_FAILED;
  std::uintptr_t begin_ = 0;
};

TEST(UseHugePages, MovesATouchedRegionOntoHugePages) {
  {
    // Whether this kernel moves pages on request at all (Linux 6.1 on).
    TouchedRegion probe(4 * kMiB);
    ASSERT_TRUE(probe.ok());
    ASSERT_EQ(::madvise(probe.data(), 4 * kMiB, MADV_HUGEPAGE), 0);
    if (::madvise(probe.data(), 4 * kMiB, 25 /* MADV_COLLAPSE */) != 0 && errno == EINVAL) {
      GTEST_SKIP() << "this kernel has no synchronous collapse";
    }
  }
  const std::size_t size = 64 * kMiB;
  TouchedRegion region(size);
  ASSERT_TRUE(region.ok());
  ASSERT_EQ(hugeBytesIn(region.begin()), 0u);

  EXPECT_GE(useHugePages(48 * kMiB), size);
  EXPECT_GE(hugeBytesIn(region.begin()), size / 2);
  for (std::size_t i = 0; i < size; i += 4096) ASSERT_EQ(region.data()[i], 1) << i;  // kept
}

// A region below the size asked for stays on 4 KiB pages, as does a large
// one mostly untouched, whose gaps would be filled.
TEST(UseHugePages, LeavesSmallerAndSparseRegionsAlone) {
  TouchedRegion small(8 * kMiB);
  ASSERT_TRUE(small.ok());
  TouchedRegion sparse(64 * kMiB, 16 * kMiB);
  ASSERT_TRUE(sparse.ok());
  useHugePages(48 * kMiB);
  EXPECT_EQ(hugeBytesIn(small.begin()), 0u);
  EXPECT_EQ(hugeBytesIn(sparse.begin()), 0u);
}

}  // namespace
}  // namespace vemo::host
