// AID: names split at the last '@', and local names completed with the
// platform of the code running on this thread.
#include "vemo/core/AID.h"

#include "values/LocalPlatform.h"

namespace vemo::core {

namespace detail {
namespace {
// Builds and splits agent names and manages their addresses and resolvers. A LocalPlatformScope
// sets this thread's platform name, which the AID constructor reads to complete local names.
// Address and resolver records can be shared between AIDs, so changes go through ownLinks(), which
// installs a private copy first.
thread_local const std::string* localPlatform [[gnu::tls_model("initial-exec")]] = nullptr;
}

// Only the pointer is kept, so the string must outlive the scope. Scopes nest: each restores its
// predecessor, so they must end in reverse order on the thread that opened them.
LocalPlatformScope::LocalPlatformScope(const std::string* name) noexcept
    : previous_(localPlatform) {
  localPlatform = name;
}

LocalPlatformScope::~LocalPlatformScope() { localPlatform = previous_; }

const std::string* LocalPlatformScope::current() noexcept { return localPlatform; }

}  // namespace detail

AID::AID(std::string name, bool isGlobal) {
  if (!isGlobal) {
    const std::string* platform = detail::LocalPlatformScope::current();
    // With platform "p", the local name "a" becomes "a@p"; without a platform it stays "a".
    if (platform != nullptr && !platform->empty()) {
      name += '@';
      name += *platform;
    }
  }
  setName(std::move(name));
}

void AID::setName(std::string name) {
  // An empty name is held as a null pointer, not as an empty record.
  if (name.empty()) {
    name_.reset();
    return;
  }
  name_ = std::make_shared<Name>(std::move(name));
}

const std::string& AID::noName() noexcept {
  static const std::string none;
  return none;
}

std::string_view AID::getLocalName() const noexcept {
  const std::string_view n = getName();
  // Splitting at the last '@' makes "a@x@p" local name "a@x" on platform "p".
  const auto at = n.rfind('@');
  return at == std::string_view::npos ? n : n.substr(0, at);
}

std::string_view AID::getPlatformName() const noexcept {
  const std::string_view n = getName();
  const auto at = n.rfind('@');
  return at == std::string_view::npos ? std::string_view{} : n.substr(at + 1);
}

const AID::Links& AID::noLinks() noexcept {
  static const Links none;
  return none;
}

AID::Links& AID::ownLinks() {
  // Always a fresh record: another copy may be reading the shared one.
  auto own = links_ ? std::make_shared<Links>(*links_) : std::make_shared<Links>();
  Links& ref = *own;
  links_ = std::move(own);
  return ref;
}

void AID::addAddresses(std::string address) { ownLinks().addresses.push_back(std::move(address)); }

void AID::clearAllAddresses() {
  if (!links_ || links_->addresses.empty()) return;
  // Without resolvers nothing is left to keep, so the whole record is dropped instead of copied.
  if (links_->resolvers.empty()) {
    links_.reset();
  } else {
    ownLinks().addresses.clear();
  }
}

void AID::shareAddresses(const AID& other) {
  // Sharing the record would share resolvers too, so it is done only when neither side has any;
  // otherwise just the addresses are taken over.
  if (links().resolvers.empty() && other.links().resolvers.empty()) {
    links_ = other.links_;
    return;
  }
  ownLinks().addresses = other.getAddressesArray();
}

void AID::addResolvers(AID resolver) { ownLinks().resolvers.push_back(std::move(resolver)); }

}  // namespace vemo::core
