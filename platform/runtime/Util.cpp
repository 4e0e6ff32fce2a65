// The ring helper: successors from start-up properties, and the clock.
#include "sampleagent/Util.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "runtime/Context.h"
#include "runtime/RuntimeState.h"
#include "runtime/Shard.h"
#include "vemo/runtime/Clock.h"
#include "vemo/runtime/Platform.h"

namespace sampleagent {
namespace {

// Where parseAgentName leaves the successor's full name. One character:
// every agent keeps it in a small block of its own, whose size is rounded
// up to 8 bytes; a ring agent's ("a123456@127.0.0.1:40000/VEMO") then
// takes 40 bytes instead of 48.
constexpr std::string_view kSuccessor = "@";

// `local` completed with the platform part of the agent's name (from its
// last '@' on), in this thread's scratch string: the caller copies it into
// the property set at once. Read from the platform's name, without the
// agent's full name built for it ("local@platform", Agent::getName).
std::string_view fullName(std::string_view local, const vemo::core::Agent& agent) {
  thread_local std::string name;
  name.assign(local);
  using vemo::runtime::detail::StateAccess;
  if (const auto* platform = vemo::runtime::detail::platformOf(StateAccess::of(agent))) {
    const std::string_view p = platform->getName();
    const auto at = p.rfind('@');
    if (at == std::string_view::npos) name += '@';
    name.append(p.substr(at == std::string_view::npos ? 0 : at));
  }
  return name;
}

}  // namespace

void Util::parseAgentName(const vemo::core::Agent& agent, vemo::util::BasicProperties& properties) {
  if (const auto found = properties.find("next")) {
    const std::string next(*found);
    if (next.empty() || next.front() == '@' || next.back() == '@') {
      throw std::invalid_argument(
          fmt::format("property \"next\" has the value \"{}\", which names no agent", next));
    }
    properties.setProperty(kSuccessor, next.find('@') != std::string::npos ? std::string_view(next)
                                                                           : fullName(next, agent));
    return;
  }
  if (!properties.containsKey("ring")) {
    throw std::invalid_argument(
        "no successor: give the property next=NAME, or ring=N with agents named like a1..aN");
  }
  const std::int32_t ring = properties.getIntProperty("ring", 0);
  if (ring < 1) {
    throw std::invalid_argument(fmt::format("property \"ring\" must be at least 1, not {}", ring));
  }
  const std::string_view local = agent.getLocalName();
  std::size_t stemEnd = local.size();
  while (stemEnd > 0 && local[stemEnd - 1] >= '0' && local[stemEnd - 1] <= '9') --stemEnd;
  const std::string_view digits = local.substr(stemEnd);
  std::uint64_t k = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
  if (digits.empty() || ec != std::errc{}) {
    throw std::invalid_argument(
        fmt::format("the name \"{}\" does not end in a number, which ring={} needs (a1..a{})",
                    local, ring, ring));
  }
  std::string successor(local.substr(0, stemEnd));
  successor += std::to_string(k % static_cast<std::uint64_t>(ring) + 1);
  properties.setProperty(kSuccessor, fullName(successor, agent));
}

vemo::core::AID Util::getNextAgent(const vemo::util::BasicProperties& properties) {
  const auto successor = properties.find(kSuccessor);
  if (!successor)
    throw std::logic_error("getNextAgent: parseAgentName has not recorded a successor");
  vemo::core::AID next(std::string(*successor), true);
  // An empty next-address counts as not given.
  if (const auto address = properties.find("next-address"); address && !address->empty()) {
    next.addAddresses(std::string(*address));
  }
  return next;
}

std::vector<std::string> Util::startupKeys() { return {"next", "next-address", "ring"}; }

std::int64_t Util::currentTimeMillis() noexcept {
  if (const auto* platform = vemo::runtime::detail::currentPlatform())
    return platform->clock().nowMillis();
  return vemo::runtime::SteadyClock().nowMillis();
}

}  // namespace sampleagent
