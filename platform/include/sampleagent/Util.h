// The ring helper: names each agent's successor from its start-up
// properties, and reads the platform's millisecond clock.
//
// Properties read:
//   next=NAME           the successor: a local name, or a full name
//                       "name@platform" on another platform;
//   next-address=URL    with a full name, the successor platform's address;
//   ring=N              without next: agents named STEM1..STEMN form a ring,
//                       and STEMk's successor is STEM((k mod N) + 1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vemo/core/AID.h"
#include "vemo/core/Agent.h"
#include "vemo/export.h"
#include "vemo/util/BasicProperties.h"

namespace sampleagent {

class VEMO_EXPORT Util {
 public:
  // Works out the successor of `agent` and records it in `properties` for
  // getNextAgent. Throws std::invalid_argument when the properties name no
  // successor or name it wrongly.
  static void parseAgentName(const vemo::core::Agent& agent,
                             vemo::util::BasicProperties& properties);
  // The successor recorded by parseAgentName.
  static vemo::core::AID getNextAgent(const vemo::util::BasicProperties& properties);
  // The property keys parseAgentName and getNextAgent read, for an agent
  // class to declare among its start-up keys.
  static std::vector<std::string> startupKeys();
  // The platform's clock, in milliseconds.
  static std::int64_t currentTimeMillis() noexcept;
};

}  // namespace sampleagent
