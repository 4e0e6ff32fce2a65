// The delivery path's tap: failure counts by reason, and, while an
// operator watches some agents, a copy of each of their messages for the
// observer. Unwatched traffic pays one relaxed flag test per message.
//
// Threading: `on`, `capture`, `delivered`, `failed`, `remote` and
// `countFailure` from any delivering thread; `set` from any thread;
// `setObserver` before the platform runs (or after it stopped).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "runtime/StripedCounters.h"
#include "vemo/core/Agent.h"
#include "vemo/lang/acl/ACLMessage.h"
#include "vemo/runtime/Inspection.h"

namespace vemo::runtime::detail {

class Tap {
 public:
  bool on() const noexcept { return on_.load(std::memory_order_relaxed); }

  // A copy of `msg`, on its way to `receiver`, when either end is watched.
  std::optional<lang::acl::ACLMessage> capture(core::Agent& receiver,
                                               const lang::acl::ACLMessage& msg) const;
  void delivered(const lang::acl::ACLMessage& copy, std::string_view receiver) const;
  void failed(const lang::acl::ACLMessage& msg, std::string_view receiver,
              std::string_view reason) const;
  void remote(const lang::acl::ACLMessage& msg, std::string_view receiver) const;

  void countFailure(std::string_view reason) noexcept {
    failures_.add(static_cast<std::size_t>(classifyFailure(reason)));
  }
  std::array<std::uint64_t, kFailureKinds> failures() const noexcept;

  void setObserver(std::shared_ptr<MessageObserver> observer);
  void set(bool on, bool all, const std::unordered_set<std::string>& names);

 private:
  bool senderWatched(const lang::acl::ACLMessage& msg) const;
  bool watchesName(std::string_view name) const;
  void report(const lang::acl::ACLMessage& msg, std::string_view receiver, MessageOutcome outcome,
              std::string_view reason) const;

  std::atomic<bool> on_{false};
  std::atomic<bool> all_{false};
  std::shared_ptr<MessageObserver> observer_;
  mutable std::mutex mutex_;
  std::unordered_set<std::string> names_;  // guarded by mutex_
  StripedCounters<kFailureKinds> failures_;
};

}  // namespace vemo::runtime::detail
