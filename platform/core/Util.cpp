/*
 * Works out which agent comes after this one and records its name among the agent's properties,
 * where getNextAgent finds it; parseAgentName therefore has to run first. The successor is either
 * given outright by "next" or computed from "ring" and the number that ends the agent's own name,
 * and "next" wins when both are there. The clock reading here works on and off a platform.
 */
#include "sampleagent/Util.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "runtime/Context.h"
#include "vemo/runtime/Clock.h"
#include "vemo/runtime/Platform.h"

namespace sampleagent {
namespace {

// Where parseAgentName leaves the successor's full name.
constexpr std::string_view kSuccessor = "sampleagent.successor";

// Returns a view into the argument, so the caller must keep that string alive; parseAgentName does
// so with `self`.
std::string_view platformOf(std::string_view fullName) {
  const auto at = fullName.rfind('@');
  return at == std::string_view::npos ? std::string_view{} : fullName.substr(at + 1);
}

std::string fullName(std::string_view local, std::string_view platform) {
  return platform.empty() ? std::string(local) : fmt::format("{}@{}", local, platform);
}

}  // namespace

void Util::parseAgentName(const vemo::core::Agent& agent, vemo::util::BasicProperties& properties) {
  const std::string self = agent.getName();
  const std::string_view platform = platformOf(self);
  if (const std::string* next = properties.find("next")) {
    if (next->empty() || next->front() == '@' || next->back() == '@') {
      throw std::invalid_argument(fmt::format("property \"next\" has the value \"{}\", which names no agent", *next));
    }
    // A name that already has an '@' is kept whole; a bare "b" on platform "p" becomes "b@p".
    properties.setProperty(std::string(kSuccessor),
                           next->find('@') != std::string::npos ? *next : fullName(*next, platform));
    return;
  }
  if (!properties.containsKey("ring")) {
    throw std::invalid_argument("no successor: give the property next=NAME, or ring=N with agents named like a1..aN");
  }
  const std::int32_t ring = properties.getIntProperty("ring", 0);
  if (ring < 1) {
    throw std::invalid_argument(fmt::format("property \"ring\" must be at least 1, not {}", ring));
  }
  const std::string_view local = agent.getLocalName();
  // Walks back over the digits at the end: "a12" splits into stem "a" and digits "12".
  std::size_t stemEnd = local.size();
  while (stemEnd > 0 && local[stemEnd - 1] >= '0' && local[stemEnd - 1] <= '9') --stemEnd;
  const std::string_view digits = local.substr(stemEnd);
  std::uint64_t k = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
  // Also taken when the number is too large for 64 bits.
  if (digits.empty() || ec != std::errc{}) {
    throw std::invalid_argument(fmt::format(
        "the name \"{}\" does not end in a number, which ring={} needs (a1..a{})", local, ring, ring));
  }
  // Wraps from the last agent to the first. With ring=3, a1 gives 1 % 3 + 1 = 2, a2 gives 3, and
  // a3 gives 0 + 1 = 1.
  const std::uint64_t successor = k % static_cast<std::uint64_t>(ring) + 1;
  properties.setProperty(std::string(kSuccessor),
                         fullName(fmt::format("{}{}", local.substr(0, stemEnd), successor), platform));
}

vemo::core::AID Util::getNextAgent(const vemo::util::BasicProperties& properties) {
  const std::string* successor = properties.find(kSuccessor);
  if (successor == nullptr) {
    throw std::logic_error("getNextAgent: parseAgentName has not recorded a successor");
  }
  vemo::core::AID next(*successor, true);
  // The address is optional; an empty one counts as not given.
  if (const std::string* address = properties.find("next-address"); address != nullptr && !address->empty()) {
    next.addAddresses(*address);
  }
  return next;
}

std::int64_t Util::currentTimeMillis() noexcept {
  // Uses the current platform's clock where there is one, so that agents on it read the same time
  // source.
  if (const auto* platform = vemo::runtime::detail::currentPlatform()) return platform->clock().nowMillis();
  return vemo::runtime::SteadyClock().nowMillis();
}

}  // namespace sampleagent
