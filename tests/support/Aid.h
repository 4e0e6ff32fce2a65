// Building agent identifiers in tests.
#pragma once

#include <string>
#include <vector>

#include "vemo/core/AID.h"

namespace vemo::testing {

// A global name with its addresses and resolvers.
inline core::AID aid(std::string name, std::vector<std::string> addresses = {},
                     std::vector<core::AID> resolvers = {}) {
  core::AID a(std::move(name), true);
  for (auto& url : addresses) a.addAddresses(std::move(url));
  for (auto& r : resolvers) a.addResolvers(std::move(r));
  return a;
}

}  // namespace vemo::testing
