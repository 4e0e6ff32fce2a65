// What the envelope's two readers share (see EnvelopeReading.h).
#include "transport/wire/EnvelopeReading.h"

#include <string>

namespace vemo::transport::envelope {

using core::AID;

RecentAids& RecentAids::mine() noexcept {
  thread_local RecentAids recent;
  return recent;
}

void RecentAids::keep(const AID& aid) {
  kept_[next_] = aid;
  next_ = (next_ + 1) % kKept;
}

AID RecentAids::read(std::string_view name, std::span<const std::string_view> addresses) {
  if (const AID* kept = find([&](const AID& a) { return equals(a, name, addresses); })) {
    return *kept;
  }
  AID built;
  built.setName(std::string(name));
  for (const std::string_view a : addresses) built.addAddresses(std::string(a));
  if (!built.empty()) keep(built);
  return built;
}

bool RecentAids::equals(const AID& aid, std::string_view name,
                        std::span<const std::string_view> addresses) noexcept {
  const std::vector<std::string>& own = aid.getAddressesArray();
  if (aid.getName() != name || own.size() != addresses.size() || !aid.getResolversArray().empty()) {
    return false;
  }
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (own[i] != addresses[i]) return false;
  }
  return true;
}

std::optional<std::uint64_t> readCount(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

void clearForReuse(Envelope& env) noexcept {
  env.to.clear();
  env.from.reset();
  env.comments.clear();
  env.aclRepresentation.clear();
  env.payloadLength.reset();
  env.payloadEncoding.clear();
  env.date.clear();
  env.encrypted.clear();
  env.intendedReceiver.clear();
  env.userDefined.clear();
}

}  // namespace vemo::transport::envelope
