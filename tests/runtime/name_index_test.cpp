// The sorted name index behind the console's agent list: its compact build
// orders like std::sort, pages by prefix and after a name, takes names
// added later, and drops removed ones when it merges.
#include "runtime/NameIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vemo::runtime::detail {
namespace {

SortedNames built(const std::vector<std::string>& names) {
  return SortedNames::build(names.size(), [&](const auto& take) {
    for (const auto& n : names) take(n);
  });
}

std::vector<std::string> page(NameIndex& index, std::string_view prefix, std::string_view after,
                              std::size_t limit, const std::set<std::string>& gone = {}) {
  std::vector<std::string> out;
  index.page(
      prefix, after,
      [&](std::string_view name) {
        if (gone.count(std::string(name)) == 0) out.emplace_back(name);
        return out.size() < limit;
      },
      [&](std::string_view name) { return gone.count(std::string(name)) == 0; });
  return out;
}

TEST(SortedNames, OrdersAsStdSortWhateverTheFirstEightBytes) {
  // Names equal in their first eight bytes, shorter than eight, with a NUL
  // and bytes above 0x7f: the number made of the first bytes only starts
  // the comparison.
  std::vector<std::string> names = {"agent-00000010",
                                    "agent-0000001",
                                    "agent-000000",
                                    "a",
                                    std::string("a\0b", 3),
                                    "a\xff",
                                    "B",
                                    "",
                                    "agent-00000009",
                                    "zz",
                                    "a10",
                                    "a2"};
  const SortedNames s = built(names);
  std::sort(names.begin(), names.end());
  ASSERT_EQ(s.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(s[i], names[i]) << i;
  EXPECT_EQ(s.lowerBound("a1"), 4u);  // "", "B", "a", "a\0b" before it
  EXPECT_EQ(s.upperBound("a10"), 5u);
  EXPECT_EQ(s.lowerBound("zzz"), s.size());
}

TEST(NameIndex, PagesByPrefixAndAfterANameOverBuiltAndAddedNames) {
  NameIndex index;
  index.added("b3");  // while the walk runs: in both, listed once
  index.setSorted(built({"c", "a", "b2", "b1", "b3"}));
  index.added("aa");
  index.added("b15");
  struct Case {
    const char* prefix;
    const char* after;
    std::size_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", "", 100, {"a", "aa", "b1", "b15", "b2", "b3", "c"}},
      {"", "", 3, {"a", "aa", "b1"}},
      {"", "b1", 2, {"b15", "b2"}},
      {"b", "", 100, {"b1", "b15", "b2", "b3"}},
      {"b1", "", 100, {"b1", "b15"}},
      {"b", "a", 100, {"b1", "b15", "b2", "b3"}},  // `after` before the prefix
      {"b", "b2", 100, {"b3"}},
      {"x", "", 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " after " + c.after);
    EXPECT_EQ(page(index, c.prefix, c.after, c.limit), c.want);
  }
}

TEST(NameIndex, MergesManyAddedNamesDroppingRemovedOnes) {
  NameIndex index;
  index.setSorted(built({"a0", "a1", "a2"}));
  std::set<std::string> gone = {"a1"};
  std::vector<std::string> want = {"a0", "a2"};
  // Enough names added later to make the next page merge them in.
  for (int i = 0; i < 2000; ++i) {
    const std::string n = "n" + std::to_string(10000 + i);
    index.added(n);
    if (i % 2 == 0) {
      gone.insert(n);
    } else {
      want.push_back(n);
    }
  }
  EXPECT_EQ(page(index, "", "", 10000, gone), want);
  // After the merge the removed names are gone even without the filter.
  EXPECT_EQ(page(index, "", "", 10000), want);
}

}  // namespace
}  // namespace vemo::runtime::detail
