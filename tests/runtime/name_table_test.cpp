// The flat table of agents by name: finds what was added, refuses a name
// twice, and stays correct through growth and removals, also when many
// names share a home position or a whole hash. Its entries reach their
// agents through route slots, which the tests open and close as the
// directory does.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/NameTable.h"
#include "runtime/Routes.h"
#include "runtime/RuntimeState.h"

namespace vemo::runtime::detail {
namespace {

std::vector<std::unique_ptr<core::Agent>> namedAgents(std::size_t n) {
  std::vector<std::unique_ptr<core::Agent>> agents;
  for (std::size_t i = 0; i < n; ++i) {
    agents.push_back(std::make_unique<core::Agent>());
    StateAccess::localName(*agents.back()) = "agent" + std::to_string(i);
  }
  return agents;
}

// Adds `agent` to `table` with a route slot opened for it; the slot, or
// none if the name was taken (and no route was opened).
std::optional<std::uint32_t> insertWithRoute(NameTable& table, core::Agent& agent,
                                             std::uint64_t hash) {
  std::optional<std::uint32_t> slot;
  const bool added = table.insert(agent.getLocalName(), hash, [&] {
    slot = Routes::slotOf(Routes::open(agent, 0));
    return *slot;
  });
  EXPECT_EQ(added, slot.has_value());
  return slot;
}

TEST(NameTable, FindsAddedAgentsAndRefusesATakenName) {
  auto agents = namedAgents(2);
  NameTable table;
  EXPECT_EQ(table.find("agent0", 7), nullptr);
  const std::optional<std::uint32_t> slot = insertWithRoute(table, *agents[0], 7);
  ASSERT_TRUE(slot.has_value());
  // Another agent of the same name is refused, without a route of its
  // own; the entry stays the first's.
  core::Agent twin;
  StateAccess::localName(twin) = "agent0";
  EXPECT_FALSE(table.insert("agent0", 7, []() -> std::uint32_t {
    ADD_FAILURE() << "a route opened for a taken name";
    return 0;
  }));
  const NameTable::Entry* found = table.find("agent0", 7);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(&found->agent(), agents[0].get());
  EXPECT_EQ(found->routeSlot(), *slot);
  // Same hash, other name: not it.
  EXPECT_EQ(table.find("agent1", 7), nullptr);
  EXPECT_FALSE(table.erase(*agents[1], 7));
  EXPECT_FALSE(table.erase(twin, 7));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.erase(*agents[0], 7));
  EXPECT_EQ(table.find("agent0", 7), nullptr);
  EXPECT_EQ(table.size(), 0u);
  Routes::close(Routes::current(*slot));
  // A failed open adds nothing.
  EXPECT_THROW(table.insert("agent0", 7, []() -> std::uint32_t { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_EQ(table.find("agent0", 7), nullptr);
  EXPECT_EQ(table.size(), 0u);
}

// Random additions and removals checked against a map after every step.
// The hash functions make long runs of entries: a few distinct hashes, or
// upper halves that all land on the same few home positions, so removal's
// backward shift is exercised across the wrap of the table too.
TEST(NameTable, StaysTrueToAModelThroughGrowthAndRemovals) {
  struct Case {
    const char* what;
    std::uint64_t (*hash)(std::size_t);
    bool reserve;
  };
  const Case cases[] = {
      {"spread hashes",
       [](std::size_t i) -> std::uint64_t { return (i + 1) * 0x9E3779B97F4A7C15ull; }, false},
      {"four hashes", [](std::size_t i) -> std::uint64_t { return std::uint64_t{i % 4} << 62; },
       false},
      {"homes at the end",
       [](std::size_t i) -> std::uint64_t { return ~std::uint64_t{0} - (i % 3); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr std::size_t kAgents = 300;
    auto agents = namedAgents(kAgents);
    NameTable table;
    if (c.reserve) table.reserve(kAgents);
    const std::size_t reserved = table.capacity();
    std::map<std::size_t, std::uint32_t> model;  // agent index -> its route slot
    std::mt19937 random(7);
    for (int step = 0; step < 4000; ++step) {
      const std::size_t i = random() % kAgents;
      const std::uint64_t h = c.hash(i);
      if (model.count(i) != 0 && random() % 2 == 0) {
        ASSERT_TRUE(table.erase(*agents[i], h));
        Routes::close(Routes::current(model[i]));
        model.erase(i);
      } else {
        const std::optional<std::uint32_t> slot = insertWithRoute(table, *agents[i], h);
        ASSERT_EQ(slot.has_value(), model.count(i) == 0);
        if (slot) model[i] = *slot;
      }
      ASSERT_EQ(table.size(), model.size());
      for (std::size_t k = 0; k < kAgents; ++k) {
        const NameTable::Entry* e = table.find(agents[k]->getLocalName(), c.hash(k));
        const auto it = model.find(k);
        ASSERT_EQ(e != nullptr, it != model.end()) << "agent " << k << " at step " << step;
        if (e != nullptr) {
          EXPECT_EQ(&e->agent(), agents[k].get());
          EXPECT_EQ(e->routeSlot(), it->second);
        }
      }
    }
    std::size_t walked = 0;
    table.forEach([&](const NameTable::Entry&) { ++walked; });
    EXPECT_EQ(walked, model.size());
    // A table sized up front for all of them never had to grow.
    if (c.reserve) {
      EXPECT_EQ(table.capacity(), reserved);
    }
    for (const auto& [i, slot] : model) Routes::close(Routes::current(slot));
  }
}

}  // namespace
}  // namespace vemo::runtime::detail
