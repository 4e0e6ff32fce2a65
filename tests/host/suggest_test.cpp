// Hints for misspelt names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/Suggest.h"

namespace vemo::host {
namespace {

TEST(ClosestWord, FindsLikelyMisspellingsOnly) {
  const std::vector<std::string> keys = {"first", "block", "next", "next-address", "ring"};
  struct Case {
    const char* word;
    std::optional<std::string> closest;
  };
  const Case cases[] = {
      {"frist", "first"},  // two letters swapped
      {"First", "first"},  // case
      {"blok", "block"},   // one letter missing
      {"bloc", "block"},   //
      {"nxet", "next"},    // a swap in a short word
      {"rign", "ring"},    //
      {"next-adress", "next-address"},
      {"nex-addres", "next-address"},  // two edits in a long word
      {"first", std::nullopt},         // a known key is no misspelling
      {"colour", std::nullopt},        // nothing like it
      {"nt", std::nullopt},            // two edits in a short word
      {"", std::nullopt},
      {"firstfirstfirst", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(closestWord(c.word, keys), c.closest);
  }
}

TEST(ClosestWord, TakesTheNearestOfSeveral) {
  EXPECT_EQ(closestWord("thread", {"threads", "thready-x"}), "threads");
  EXPECT_EQ(closestWord("--therads", {"--agent", "--threads", "--run-for"}), "--threads");
}

TEST(DidYouMean, WritesTheHintOrNothing) {
  EXPECT_EQ(didYouMean("frist", {"first", "block"}), " (did you mean `first`?)");
  EXPECT_EQ(didYouMean("zzz", {"first", "block"}), "");
}

}  // namespace
}  // namespace vemo::host
