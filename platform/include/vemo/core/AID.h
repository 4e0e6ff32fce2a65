// An agent identifier: a global name "local@platform", the transport addresses
// (URLs) at which the agent's platform can be reached, and optional resolvers.
//
// The name, and the addresses and resolvers, are held in immutable records
// shared by copies, so copying an identifier (as every message to it does)
// allocates nothing; a change makes the identifier a record of its own. The record
// also caches where the platform last found the named agent, so later
// deliveries to any copy skip the look-up by name.
//
// A value type; thread-compatible (concurrent reads are safe, writes need
// external synchronisation). The cache inside the shared record is the
// platform's, thread-safe, and never changes what an identifier compares
// equal to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/export.h"

namespace vemo::runtime::detail {
struct AidRoute;
struct AidReplica;
}  // namespace vemo::runtime::detail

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
  const std::string& getName() const noexcept { return name_ ? name_->full : noName(); }
  void setName(std::string name);

  // The part before the last '@', or the whole name when there is none.
  std::string_view getLocalName() const noexcept;
  // The part after the last '@', or empty when there is none.
  std::string_view getPlatformName() const noexcept;

  void addAddresses(std::string address);
  const std::vector<std::string>& getAddressesArray() const noexcept;
  void clearAllAddresses();
  // The addresses of `other`, shared with it (no copy): for many
  // identifiers of one platform.
  void shareAddresses(const AID& other);

  void addResolvers(AID resolver);
  const std::vector<AID>& getResolversArray() const noexcept;

  bool empty() const noexcept { return getName().empty(); }

  // Value equality: name, addresses and resolvers. Routing compares names.
  friend bool operator==(const AID& a, const AID& b) noexcept;

 private:
  friend struct runtime::detail::AidRoute;
  friend struct runtime::detail::AidReplica;

  struct Name {
    explicit Name(std::string n) noexcept : full(std::move(n)) {}
    const std::string full;
    std::atomic<std::uint64_t> route{0};  // the platform's; 0: none
  };
  static const std::string& noName() noexcept;

  struct Links;  // addresses and resolvers
  static const Links& noLinks() noexcept;
  const Links& links() const noexcept { return links_ ? *links_ : noLinks(); }
  // A record of this identifier's own with its links so far, to change.
  Links& ownLinks();

  std::shared_ptr<Name> name_;
  std::shared_ptr<const Links> links_;  // null: none
};

struct AID::Links {
  std::vector<std::string> addresses;
  std::vector<AID> resolvers;
};

inline const std::vector<std::string>& AID::getAddressesArray() const noexcept {
  return links().addresses;
}

inline const std::vector<AID>& AID::getResolversArray() const noexcept { return links().resolvers; }

inline bool operator==(const AID& a, const AID& b) noexcept {
  return a.getName() == b.getName() &&
         (a.links_ == b.links_ || (a.getAddressesArray() == b.getAddressesArray() &&
                                   a.getResolversArray() == b.getResolversArray()));
}

}  // namespace vemo::core
