// "Did you mean ...?": the closest of some known words to a misspelt one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::host {

// The candidate nearest to `word` in edit distance (a swap of two
// neighbouring letters counts as one edit; case is ignored), if it is near
// enough to be a likely misspelling: one edit for words of up to four
// letters, two for longer ones, and never the word itself.
std::optional<std::string> closestWord(std::string_view word,
                                       const std::vector<std::string>& candidates);

// " (did you mean `first`?)", or nothing when no candidate is close.
std::string didYouMean(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace vemo::host
