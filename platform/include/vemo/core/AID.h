// An agent identifier: a global name "local@platform", the transport addresses
// (URLs) at which the agent's platform can be reached, and optional resolvers.
//
// A value type; thread-compatible (concurrent reads are safe, writes need
// external synchronisation).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vemo/export.h"

namespace vemo::core {

class VEMO_EXPORT AID {
 public:
  AID() = default;

  // With `isGlobal` true, `name` is a full name "local@platform". With it
  // false, `name` is a local name and the platform of the calling agent is
  // appended (or nothing, when no agent code is running on this thread).
  AID(std::string name, bool isGlobal);

  // The full name, "local@platform" (or just the local name when the
  // identifier names no platform).
  const std::string& getName() const noexcept { return name_; }
  void setName(std::string name) { name_ = std::move(name); }

  // The part before the last '@', or the whole name when there is none.
  std::string_view getLocalName() const noexcept;
  // The part after the last '@', or empty when there is none.
  std::string_view getPlatformName() const noexcept;

  void addAddresses(std::string address);
  const std::vector<std::string>& getAddressesArray() const noexcept { return addresses_; }
  void clearAllAddresses() noexcept { addresses_.clear(); }

  void addResolvers(AID resolver);
  const std::vector<AID>& getResolversArray() const noexcept { return resolvers_; }

  bool empty() const noexcept { return name_.empty(); }

  // Value equality: name, addresses and resolvers. Routing compares names.
  friend bool operator==(const AID& a, const AID& b) = default;

 private:
  std::string name_;
  std::vector<std::string> addresses_;
  std::vector<AID> resolvers_;
};

}  // namespace vemo::core
