// Edit distance between short words, for hints on misspelt names.
#include "host/Suggest.h"

#include <algorithm>
#include <cstddef>

namespace vemo::host {
namespace {

// Folds ASCII letters only; other bytes, including those of UTF-8 sequences, compare as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours, each one edit.
std::size_t distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // One flat row-major table: at(i, j) is the distance between the first i characters of a and the
  // first j of b, so row 0 and column 0 stand for an empty prefix.
  std::vector<std::size_t> d((n + 1) * (m + 1));
  const auto at = [m, &d](std::size_t i, std::size_t j) -> std::size_t& {
    return d[i * (m + 1) + j];
  };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + (same ? 0 : 1)});
      // For "tets" and "test" at i = j = 4 the last two letters cross over, so the cost is at(2,
      // 2) + 1 = 1, where two substitutions would give 2.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(n, m);
}

}  // namespace

std::optional<std::string> closestWord(std::string_view word,
                                       const std::vector<std::string>& candidates) {
  // Longer texts are no misspelt key; comparing them would only cost time.
  constexpr std::size_t kLongest = 64;
  if (word.empty() || word.size() > kLongest) return std::nullopt;
  const std::string* best = nullptr;
  std::size_t bestDistance = 0;
  for (const auto& c : candidates) {
    // This comparison respects case, so "Next" is still offered for "next", at distance 0.
    if (c == word || c.size() > kLongest) continue;
    // The shorter word sets the limit: "ring" against "rings" allows one edit.
    const std::size_t allowed = std::min(word.size(), c.size()) <= 4 ? 1 : 2;
    const std::size_t dist = distance(word, c);
    // Strictly less, so the earliest candidate wins a tie.
    if (dist <= allowed && (best == nullptr || dist < bestDistance)) {
      best = &c;
      bestDistance = dist;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string didYouMean(std::string_view word, const std::vector<std::string>& candidates) {
  const auto closest = closestWord(word, candidates);
  return closest ? " (did you mean `" + *closest + "`?)" : std::string();
}

}  // namespace vemo::host
