// The one delivery path of a platform: messages from its agents (local
// receivers, or the transport for other platforms), messages from other
// hosts (deliverInbound), and failure notices back to senders. Every
// failure reason's text is made here.
//
// Threading: every member may be called from any thread; `setTransport`
// only before the platform runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/RuntimeState.h"
#include "runtime/Tap.h"
#include "runtime/TransportHost.h"
#include "vemo/core/AID.h"
#include "vemo/lang/acl/ACLMessage.h"
#include "vemo/runtime/Platform.h"

namespace vemo::runtime::detail {

class Directory;

class Delivery final : public TransportHost {
 public:
  using LocalDelivery = Platform::LocalDelivery;

  Delivery(Platform& platform, Directory& directory);

  // The transport for other platforms, and the addresses it gives this one
  // (carried by the "ams" identifier). Null: none.
  void setTransport(Transport* transport, const std::vector<std::string>& addresses);

  // From an agent: to each receiver, local or remote.
  void deliver(std::unique_ptr<lang::acl::ACLMessage> msg);
  // Into the queue of the local agent `localName`; on success the message
  // is taken, otherwise it stays with the caller. The agent's route is
  // cached in `cacheIn`, an identifier naming it, when given.
  LocalDelivery deliverLocal(std::string_view localName,
                             std::unique_ptr<lang::acl::ACLMessage>& msg,
                             const core::AID* cacheIn = nullptr);

  // A failure message from "ams": never answered with another.
  static bool isFailureNotice(const lang::acl::ACLMessage& m) noexcept;
  // The reason given for messages to an agent that is not (or no longer)
  // here; `why` says why it left, if it did.
  static std::string noSuchAgent(std::string_view localName, std::string_view why = {});

  // The stop (see Platform::stop). From `closeLocal` on, a message for an
  // agent here is not queued but handed to `returnAtStop`; from
  // `closeTransport` on, nothing is sent to other hosts either.
  void refuseInbound() noexcept { inboundOpen_.store(false, std::memory_order_relaxed); }
  void closeLocal() noexcept { localClosed_.store(true, std::memory_order_seq_cst); }
  void closeTransport() noexcept { transportClosed_.store(true, std::memory_order_seq_cst); }
  // A message for `receiver` that no agent will read: back to its sender on
  // another host as a failure ("platform stopping"), or counted when that
  // sender is an agent here (stopped too), none, or out of reach.
  void returnAtStop(std::unique_ptr<lang::acl::ACLMessage> msg, const core::AID& receiver);
  struct StopCounts {
    std::uint64_t returned = 0;  // failure notices sent to other hosts
    std::uint64_t kept = 0;      // counted, for there was no one to tell
  };
  StopCounts stopCounts() const noexcept;

  // TransportHost
  const std::string& platformName() const noexcept override;
  const core::AID& amsAID() const noexcept override { return ams_; }
  bool isLocal(const core::AID& aid) const noexcept override;
  void deliverInbound(std::unique_ptr<lang::acl::ACLMessage> msg,
                      std::vector<core::AID> receivers) override;
  void failBack(const lang::acl::ACLMessage& failed, const core::AID& receiver,
                std::string_view reason) override;
  bool acceptsInbound() const noexcept override {
    return inboundOpen_.load(std::memory_order_relaxed);
  }
  void failBack(const lang::acl::ACLMessage& failed, const std::vector<core::AID>& receivers,
                std::string_view reason) override;
  void report(std::string_view line) override;
  // What this thread traced so far goes to the sink.
  void handingOff() override;
  bool holdWakes(bool on) noexcept override;
  void releaseWakes() noexcept override;
  Clock& clock() noexcept override;

  // Failure counts, and copies of watched agents' messages for the operator.
  Tap& tap() noexcept { return tap_; }

 private:
  void deliverOne(std::unique_ptr<lang::acl::ACLMessage> msg);  // to its only receiver
  void deliverOrFailBack(const core::AID& receiver, std::unique_ptr<lang::acl::ACLMessage>& msg);
  // By the route cached in `receiver`'s name record, if it leads to an
  // agent of this platform: delivered or failed back, and true. False,
  // with nothing done, otherwise.
  bool deliverByRoute(const core::AID& receiver, std::unique_ptr<lang::acl::ACLMessage>& msg);
  LocalDelivery deliverTo(core::Agent& agent, std::unique_ptr<lang::acl::ACLMessage>& msg);
  void failBackRefused(const lang::acl::ACLMessage& msg, const core::AID& receiver,
                       LocalDelivery why);
  void failBackUnreachable(const lang::acl::ACLMessage& msg, const core::AID& receiver);
  // Both failBack forms: a notice to the sender of `failed`, or a report
  // when there is none to tell.
  void failBackTo(const lang::acl::ACLMessage& failed, std::span<const core::AID> receivers,
                  std::string_view reason);

  Platform& platform_;
  Directory& directory_;
  const std::uint32_t mailboxLimit_;
  Transport* transport_ = nullptr;
  core::AID ams_;
  std::atomic<bool> inboundOpen_{true};
  std::atomic<bool> localClosed_{false};
  std::atomic<bool> transportClosed_{false};
  std::atomic<std::uint64_t> returnedAtStop_{0};
  std::atomic<std::uint64_t> keptAtStop_{0};
  Tap tap_;
};

inline Delivery& StateAccess::delivery(Platform& p) noexcept { return *p.delivery_; }

}  // namespace vemo::runtime::detail
