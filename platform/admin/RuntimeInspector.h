// The console's Inspector over a running platform: the runtime's
// Inspection for agents, figures and the tap, the agent class registry for
// starting agents, and the process's own memory and CPU time.
//
// Threading: as Inspector (any thread).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "admin/Inspector.h"
#include "admin/MessageTap.h"
#include "vemo/runtime/Inspection.h"
#include "vemo/runtime/Platform.h"

namespace vemo::admin {

// What the transport between hosts reports, when there is one.
struct TransportFigures {
  std::uint64_t sentRemote = 0;
  std::map<std::string, std::uint64_t> sentByStatus;
  std::map<std::string, std::uint64_t> receivedByStatus;
  TransportGauges gauges;
};

struct RuntimeInspectorOptions {
  std::string version;
  std::function<TransportFigures()> transport;  // empty: none
  // Events one stream may hold between two writes (every 100 ms): a page
  // shows a few thousand a second at most; the rest is counted as skipped.
  std::size_t streamBuffer = 256;
  std::size_t maxStreams = 8;
  // How long an agent's detail waits for its worker to read its behaviours.
  std::int64_t detailWaitMillis = 1000;
};

class RuntimeInspector final : public Inspector {
 public:
  RuntimeInspector(runtime::Platform& platform, RuntimeInspectorOptions options);
  ~RuntimeInspector() override;

  std::int64_t nowMillis() const override;
  PlatformInfo platform() const override;
  AgentPage agents(std::string_view prefix, std::string_view after,
                   std::size_t limit) const override;
  std::optional<AgentDetail> agent(std::string_view name) const override;
  std::vector<std::string> agentClasses() const override;
  StartResult startAgent(const std::string& name, const std::string& className,
                         const std::vector<std::string>& args) override;
  bool removeAgent(std::string_view name) override;
  bool sendMessage(std::string_view name, const ConsoleMessage& msg) override;
  MessageTap& tap() override { return tap_; }
  MetricsSnapshot metrics() const override;
  std::vector<WorkerProgress> workers() const override;

 private:
  runtime::Platform& platform_;
  RuntimeInspectorOptions options_;
  mutable runtime::Inspection inspection_;
  MessageTap tap_;
  std::thread indexer_;  // builds the name index, at idle priority
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// This process's resident memory (bytes), CPU time (s) and start time (s
// since the Unix epoch); zeros where the system does not say.
struct ProcessFigures {
  std::uint64_t residentBytes = 0;
  double cpuSeconds = 0;
  double startTimeSeconds = 0;
};
ProcessFigures processFigures();

}  // namespace vemo::admin
