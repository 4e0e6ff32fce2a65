// Checking agent arguments against the keys their class declares.
#include "host/ArgumentCheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <map>

#include "host/Suggest.h"

namespace vemo::host {

std::vector<std::string> undeclaredArguments(const std::vector<AgentEntry>& entries,
                                             const DeclaredKeys& keysOf, std::size_t limit) {
  std::vector<std::string> lines;
  std::size_t leftOut = 0;
  // Remembers the answer for each class, including "declares nothing", so keysOf is asked once per
  // class however many agents use it.
  std::map<std::string, std::optional<std::vector<std::string>>, std::less<>> keysByClass;
  const core::Arguments* checked = nullptr;
  for (const auto& entry : entries) {
    // Compares with the last checked list only, which is enough for agents that share a list and
    // stand next to each other, as those of one range do.
    if (!entry.arguments || entry.arguments->empty() || entry.arguments.get() == checked) continue;
    checked = entry.arguments.get();
    auto known = keysByClass.find(entry.className);
    if (known == keysByClass.end()) {
      known = keysByClass.emplace(entry.className, keysOf(entry.className)).first;
    }
    if (!known->second) continue;
    const std::vector<std::string>& keys = *known->second;
    for (const auto& argument : *entry.arguments) {
      // Numbers and booleans from a config file have no key to check.
      const auto* text = std::any_cast<std::string>(&argument);
      if (text == nullptr) continue;
      const auto eq = text->find('=');
      // Without '=' the argument is refused at start-up, with its own message.
      if (eq == std::string::npos) continue;
      const std::string_view key = std::string_view(*text).substr(0, eq);
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      // Past the limit, arguments are only counted, which also saves the search for a close word.
      // With a limit of 10 and 13 unknown keys, there are ten lines and then one saying 3 more.
      if (lines.size() == limit) {
        ++leftOut;
        continue;
      }
      // Suggests the nearest declared key, or lists the declared keys when none is close.
      const auto closest = closestWord(key, keys);
      lines.push_back(fmt::format("warning: agent {}: {} does not read \"{}\" ({}){}", entry.name,
                                  entry.className, key, *text,
                                  closest ? fmt::format("; did you mean `{}`?", *closest)
                                          : fmt::format("; it reads {}", fmt::join(keys, ", "))));
    }
  }
  if (leftOut > 0) {
    lines.push_back(
        fmt::format("warning: {} more arguments with keys their class does not read", leftOut));
  }
  return lines;
}

}  // namespace vemo::host
