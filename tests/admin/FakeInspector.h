// An Inspector over a plain table of agents on a manual clock, for the
// admin API's tests: it records what the API asks it to do.
#pragma once

#include <map>
#include <mutex>

#include "admin/Inspector.h"
#include "admin/MessageTap.h"
#include "vemo/runtime/Clock.h"

namespace vemo::testing {

// Answers the admin API from a map of agents ordered by name, and keeps the messages it accepts in
// a list for tests to read back. One mutex guards both, so a test can add agents or look at
// results while another thread calls in. The progress, snapshot and transport fields are set
// directly, without that mutex, so set them while no other thread is calling.
class FakeInspector : public admin::Inspector {
 public:
  struct Sent {
    std::string to;
    admin::ConsoleMessage msg;
  };

  // Streams hold 8 events. LimitsOpenStreams opens two streams and expects the third to be
  // refused, so a change to these numbers reaches the server tests.
  FakeInspector() : tap_(8, 2) {}

  void addAgent(std::string name, std::string className = "Ring", std::uint64_t queue = 0) {
    std::lock_guard lock(mutex_);
    admin::AgentDetail d;
    d.summary.name = name;
    d.summary.className = std::move(className);
    d.summary.state = "running";
    d.summary.queue = queue;
    // Replaces an agent already under this name. The summary took its own copy above, so the name
    // can be moved into the key.
    agents_[std::move(name)] = std::move(d);
  }
  // Stored as given: the key comes from `name`, but listings show d.summary.name, so the caller
  // sets both alike.
  void setDetail(const std::string& name, admin::AgentDetail d) {
    std::lock_guard lock(mutex_);
    agents_[name] = std::move(d);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return agents_.size();
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  runtime::ManualClock clock{1000};
  std::vector<admin::WorkerProgress> progress;
  admin::MetricsSnapshot snapshot;
  std::optional<admin::TransportGauges> transport;  // what platform() reports of it

  std::int64_t nowMillis() const override { return clock.nowMillis(); }
  admin::PlatformInfo platform() const override {
    std::lock_guard lock(mutex_);
    admin::PlatformInfo p;
    p.name = "fake";
    p.threads = 2;
    p.agents = agents_.size();
    p.failed = {{"no_such_agent", 3}};
    p.transport = transport;
    return p;
  }
  admin::AgentPage agents(std::string_view prefix, std::string_view after,
                          std::size_t limit) const override {
    std::lock_guard lock(mutex_);
    admin::AgentPage page;
    // lower_bound keeps an agent named exactly like the prefix; upper_bound leaves out `after`
    // itself, which the caller has already seen.
    auto it = after.empty() ? agents_.lower_bound(std::string(prefix))
                            : agents_.upper_bound(std::string(after));
    for (; it != agents_.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      // Tested before adding, so `next` is set only when a further match exists: 250 matches at
      // limit 100 give pages of 100, 100 and 50, the last without `next`.
      if (page.agents.size() == limit) {
        page.next = it->first;
        break;
      }
      page.agents.push_back(it->second.summary);
    }
    return page;
  }
  std::optional<admin::AgentDetail> agent(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    const auto it = agents_.find(std::string(name));
    if (it == agents_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> agentClasses() const override { return {"Ring"}; }
  admin::StartResult startAgent(const std::string& name, const std::string& className,
                                const std::vector<std::string>& args) override {
    if (className != "Ring") return {admin::StartOutcome::UnknownClass, "unknown class"};
    std::lock_guard lock(mutex_);
    if (agents_.count(name) != 0) return {admin::StartOutcome::NameInUse, "name in use"};
    admin::AgentDetail d;
    d.summary.name = name;
    d.summary.className = className;
    d.args = args;
    agents_[name] = std::move(d);
    return {};
  }
  bool removeAgent(std::string_view name) override {
    std::lock_guard lock(mutex_);
    return agents_.erase(std::string(name)) == 1;
  }
  bool sendMessage(std::string_view name, const admin::ConsoleMessage& msg) override {
    std::lock_guard lock(mutex_);
    // A message to an unknown agent is not recorded, so sent() counts accepted messages only.
    if (agents_.count(std::string(name)) == 0) return false;
    sent_.push_back({std::string(name), msg});
    return true;
  }
  admin::MessageTap& tap() override { return tap_; }
  admin::MetricsSnapshot metrics() const override { return snapshot; }
  std::vector<admin::WorkerProgress> workers() const override { return progress; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, admin::AgentDetail, std::less<>> agents_;
  std::vector<Sent> sent_;
  admin::MessageTap tap_;
};

}  // namespace vemo::testing
