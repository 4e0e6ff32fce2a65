// What the envelope's two readers share (see EnvelopeReading.h).
#include "transport/wire/EnvelopeReading.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "transport/wire/EnvelopeTrees.h"
#include "transport/wire/PlainXml.h"

namespace vemo::transport::envelope {

using core::AID;

RecentAids& RecentAids::mine() noexcept {
  thread_local RecentAids recent;
  return recent;
}

namespace {

// Whether the one-pass reader reads `s` back as it is: plain bytes, no
// '<', no white space at either end.
bool readsBackAsIs(std::string_view s) noexcept {
  return xml::allPlain(s) && s.find('<') == std::string_view::npos && trees::trimmed(s) == s;
}

// `aid` as encode() writes it after "<agent-identifier>", into `out`;
// empty when the one-pass reader would not read it back as `aid`.
void writeForFinding(const AID& aid, std::string& out) {
  out.clear();
  const std::string& name = aid.getName();
  const auto& addresses = aid.getAddressesArray();
  if (name.empty() || !aid.getResolversArray().empty() || !readsBackAsIs(name) ||
      !std::all_of(addresses.begin(), addresses.end(),
                   [](const std::string& a) { return readsBackAsIs(a); })) {
    return;
  }
  out += "<name>";
  out += name;
  out += "</name>";
  if (!addresses.empty()) {
    out += "<addresses>";
    for (const auto& a : addresses) {
      out += "<url>";
      out += a;
      out += "</url>";
    }
    out += "</addresses>";
  }
  out += "</agent-identifier>";
}

}  // namespace

void RecentAids::keep(const AID& aid) {
  kept_[next_] = aid;
  writeForFinding(aid, written_[next_]);
  next_ = (next_ + 1) % kKept;
}

const AID* RecentAids::findWritten(std::string_view text, std::size_t& length) const noexcept {
  // Every written form opens with "<name>": the name's first bytes tell
  // most apart before a whole comparison.
  constexpr std::size_t kOpen = sizeof("<name>") - 1;
  if (text.size() < kOpen + 1) return nullptr;
  for (std::size_t i = 0; i < kKept; ++i) {
    const std::string& w = written_[i];
    if (w.empty() || w.size() > text.size() || w[kOpen] != text[kOpen]) continue;
    if (std::memcmp(w.data(), text.data(), w.size()) == 0) {
      length = w.size();
      return &kept_[i];
    }
  }
  return nullptr;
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
