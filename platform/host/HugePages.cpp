// The process's large anonymous regions, from /proc/self/smaps, and the
// advice that moves them onto 2 MB pages.
#include "host/HugePages.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace vemo::host {
namespace {

// Linux 6.1's synchronous collapse; older C library headers lack the name.
constexpr int kMadvCollapse = 25;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// "begin-end perms offset dev inode [path]": the fields up to the path.
struct MapsLine {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string_view perms;
  std::string_view inode;
  std::string_view path;
};

std::string_view nextField(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t stop = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, stop);
  line.remove_prefix(stop);
  return field;
}

bool parseHex(std::string_view text, std::uintptr_t& out) {
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && p == text.data() + text.size();
}

bool parseLine(std::string_view line, MapsLine& out) {
  const std::string_view range = nextField(line);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos || !parseHex(range.substr(0, dash), out.begin) ||
      !parseHex(range.substr(dash + 1), out.end) || out.end < out.begin) {
    return false;
  }
  out.perms = nextField(line);
  nextField(line);  // offset
  nextField(line);  // device
  out.inode = nextField(line);
  const std::size_t path = line.find_first_not_of(' ');
  out.path = path == std::string_view::npos ? std::string_view() : line.substr(path);
  return out.perms.size() == 4 && !out.inode.empty();
}

bool isHeapLike(const MapsLine& m) {
  if (m.perms != "rw-p" || m.inode != "0") return false;
  return m.path.empty() || m.path == "[heap]" || m.path.starts_with("[anon:");
}

}  // namespace

std::vector<MemoryRegion> denseAnonymousRegions(std::string_view smaps, std::size_t minBytes) {
  // Each region's line as in /proc/self/maps, then lines of "Field: value".
  std::vector<MemoryRegion> out;
  MapsLine region;
  bool open = false;
  std::size_t residentKiB = 0;
  const auto close = [&] {
    const std::uintptr_t size = region.end - region.begin;
    if (open && isHeapLike(region) && size >= minBytes && residentKiB * 1024 * 4 >= size * 3) {
      out.push_back({region.begin, region.end});
    }
  };
  while (!smaps.empty()) {
    const std::size_t eol = std::min(smaps.find('\n'), smaps.size());
    const std::string_view line = smaps.substr(0, eol);
    smaps.remove_prefix(std::min(eol + 1, smaps.size()));
    MapsLine m;
    if (parseLine(line, m)) {
      close();
      region = m;
      open = true;
      residentKiB = 0;
    } else if (std::string_view rest = line; rest.starts_with("Rss:")) {
      rest.remove_prefix(4);
      const std::string_view kib = nextField(rest);
      std::from_chars(kib.data(), kib.data() + kib.size(), residentKiB);
    }
  }
  close();
  return out;
}

std::size_t useHugePages(std::size_t minRegionBytes) {
  std::ifstream in("/proc/self/smaps");
  const std::string smaps{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::size_t advised = 0;
  for (const MemoryRegion& r : denseAnonymousRegions(smaps, minRegionBytes)) {
    // Only whole 2 MB pages can move; the ends stay as they are.
    const std::uintptr_t begin = (r.begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = r.end & ~(kHugePage - 1);
    if (end <= begin) continue;
    auto* p = reinterpret_cast<void*>(begin);
    if (::madvise(p, end - begin, MADV_HUGEPAGE) != 0) continue;
    advised += end - begin;
    // A page in use elsewhere, or no free 2 MB page, leaves that part as it
    // was: the advice above still lets the kernel move it later.
    (void)::madvise(p, end - begin, kMadvCollapse);
  }
  return advised;
}

}  // namespace vemo::host
