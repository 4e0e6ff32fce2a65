// What the envelope's two readers share (see EnvelopeParser.cpp for the
// tree reader, EnvelopeOnePass.cpp for the one-pass reader): the
// identifiers read lately on a thread, a count's digits, and how an
// envelope's reused storage is emptied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transport/wire/Envelope.h"

namespace vemo::transport::envelope {

// The identifiers read lately on this thread. Most messages name the same
// few agents (a peer's senders, this platform's receivers): one that reads
// as a kept one is a copy of it, sharing its records (and the route the
// platform caches in them), instead of one built anew with its strings.
class RecentAids {
 public:
  static constexpr std::size_t kKept = 8;

  // This thread's.
  static RecentAids& mine() noexcept;

  // The kept identifier `matches` accepts, or null.
  template <typename Match>
  const core::AID* find(Match&& matches) const {
    for (const core::AID& kept : kept_) {
      if (!kept.empty() && matches(kept)) return &kept;
    }
    return nullptr;
  }
  // Keeps `aid` in place of the oldest kept one.
  void keep(const core::AID& aid);

  // The kept identifier that `text` begins with as encode() writes it,
  // from just after its "<agent-identifier>" to its closing tag (which
  // `length` is set to the end of); null when none. The one-pass reader
  // would read those bytes as that identifier: only one whose name and
  // addresses are plain text without surrounding white space is found.
  const core::AID* findWritten(std::string_view text, std::size_t& length) const noexcept;

  // The identifier named `name` at `addresses`: the kept one equal to it,
  // or a new one, then kept.
  core::AID read(std::string_view name, std::span<const std::string_view> addresses);

  // Whether `aid` is the identifier named `name` at `addresses`, without
  // resolvers.
  static bool equals(const core::AID& aid, std::string_view name,
                     std::span<const std::string_view> addresses) noexcept;

 private:
  std::array<core::AID, kKept> kept_{};
  // Each kept one as encode() writes it (see findWritten); empty when it
  // cannot be read back that way. Their storage is reused.
  std::array<std::string, kKept> written_{};
  std::size_t next_ = 0;
};

// The value of a count's decimal digits, or none when `s` is empty, has
// anything but digits or exceeds 64 bits.
std::optional<std::uint64_t> readCount(std::string_view s) noexcept;

// Empties every field but the received stamps (which the readers overwrite
// in place and trim), keeping the strings' and lists' capacity.
void clearForReuse(Envelope& env) noexcept;

}  // namespace vemo::transport::envelope
