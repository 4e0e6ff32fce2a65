// Reading an --agent option: "NAME CLASS [ARG...]".
#include "host/AgentEntry.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "host/UsageError.h"

namespace vemo::host {
namespace {

// Runs of blanks count as one separator and there is no quoting, so a word cannot contain white
// space.
std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    // Blanks at the end of the text leave i equal to start; without this test they would add an
    // empty word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::string_view internClassName(std::string_view name) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> names;  // nodes never move
  std::lock_guard lock(mutex);
  auto it = names.find(name);
  if (it == names.end()) it = names.emplace(name).first;
  return *it;
}

AgentEntry parseAgentOption(std::string_view text) {
  std::vector<std::string> words = splitWords(text);
  if (words.size() < 2) {
    throw UsageError(fmt::format(
        "--agent \"{}\": give a name and a class, as in \"a1 Torvane.SampleAgent3 first=true\"",
        text));
  }
  auto args = std::make_shared<core::Arguments>();
  for (std::size_t i = 2; i < words.size(); ++i) args->emplace_back(std::move(words[i]));
  return AgentEntry{std::move(words[0]), internClassName(words[1]), std::move(args)};
}

}  // namespace vemo::host
