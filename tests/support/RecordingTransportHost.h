// A TransportHost that keeps what a transport asks of it instead of
// delivering: the messages handed in with their receivers, the failures
// sent back, the diagnostic lines and the hand-overs announced, on a
// manual clock. For tests and fuzzers of a transport, which need no agents.
//
// Thread-safe, as TransportHost requires: any thread may call any member.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/TransportHost.h"

namespace vemo::testing {

class RecordingTransportHost final : public runtime::TransportHost {
 public:
  // One call of deliverInbound.
  struct Inbound {
    lang::acl::ACLMessage message;
    std::vector<core::AID> receivers;
  };
  // One call of failBack, for one or several receivers.
  struct Failure {
    lang::acl::ACLMessage failed;
    std::vector<core::AID> receivers;
    std::string reason;
    std::size_t handOffsBefore;  // handingOff() calls before this one
  };

  // A platform named `name`: identifiers with that platform part, or
  // none, are its own.
  explicit RecordingTransportHost(std::string name, std::int64_t startMillis = 0)
      : name_(std::move(name)), ams_("ams@" + name_, true), clock_(startMillis) {}

  // From now on acceptsInbound() is false, as on a platform that stops.
  void stopAccepting() noexcept { accepting_.store(false, std::memory_order_release); }

  std::vector<Inbound> inbound() const {
    std::lock_guard lock(mutex_);
    return inbound_;
  }
  std::vector<Failure> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  runtime::ManualClock& manualClock() noexcept { return clock_; }
  // Calls of handingOff() so far.
  std::size_t handOffs() const noexcept { return handOffs_.load(std::memory_order_acquire); }

  // TransportHost
  const std::string& platformName() const noexcept override { return name_; }
  const core::AID& amsAID() const noexcept override { return ams_; }
  bool isLocal(const core::AID& aid) const noexcept override {
    const std::string_view platform = aid.getPlatformName();
    return platform.empty() || platform == name_;
  }
  void deliverInbound(std::unique_ptr<lang::acl::ACLMessage> msg,
                      std::vector<core::AID> receivers) override {
    std::lock_guard lock(mutex_);
    inbound_.push_back({std::move(*msg), std::move(receivers)});
  }
  void failBack(const lang::acl::ACLMessage& failed, const core::AID& receiver,
                std::string_view reason) override {
    failBack(failed, std::vector<core::AID>{receiver}, reason);
  }
  void failBack(const lang::acl::ACLMessage& failed, const std::vector<core::AID>& receivers,
                std::string_view reason) override {
    std::lock_guard lock(mutex_);
    failures_.push_back({failed, receivers, std::string(reason), handOffs()});
  }
  void handingOff() override { handOffs_.fetch_add(1, std::memory_order_release); }
  bool acceptsInbound() const noexcept override {
    return accepting_.load(std::memory_order_acquire);
  }
  void report(std::string_view line) override {
    std::lock_guard lock(mutex_);
    reports_.emplace_back(line);
  }
  runtime::Clock& clock() noexcept override { return clock_; }

 private:
  const std::string name_;
  const core::AID ams_;
  runtime::ManualClock clock_;
  std::atomic<bool> accepting_{true};
  std::atomic<std::size_t> handOffs_{0};
  mutable std::mutex mutex_;
  std::vector<Inbound> inbound_;      // guarded by mutex_
  std::vector<Failure> failures_;     // guarded by mutex_
  std::vector<std::string> reports_;  // guarded by mutex_
};

}  // namespace vemo::testing
