#include "host/Host.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>

#include "host/AgentEntry.h"
#include "host/Loader.h"
#include "transport/http/Address.h"
#include "transport/http/HttpTransport.h"
#include "vemo/core/AgentClass.h"
#include "vemo/runtime/Platform.h"

namespace vemo::host {
namespace {

void say(std::string_view line) {
  const std::string out = fmt::format("vemo: {}\n", line);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
}

std::string defaultPlatformName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    std::snprintf(host, sizeof host, "localhost");
  return fmt::format("{}-{}/VEMO", host, ::getpid());
}

// The transport between hosts, listening already so that its address can
// name the platform; null with --no-transport.
std::shared_ptr<transport::http::HttpTransport> makeTransport(
    const HostOptions& options, std::optional<double> deliveryTimeoutSeconds) {
  using transport::http::HttpTransport;
  if (options.noTransport) return nullptr;
  HttpTransport::Options settings;
  if (options.listen) {
    try {
      const auto where = transport::http::parseHostPort(*options.listen);
      settings.listenHost = where.host;
      settings.listenPort = where.port;
    } catch (const std::invalid_argument& e) {
      throw UsageError(fmt::format("--listen: {}", e.what()));
    }
  }
  if (options.publicUrl) settings.publicUrl = *options.publicUrl;
  if (!options.allow.empty()) settings.allow = options.allow;
  if (options.maxConnectionsPerPeer)
    settings.maxConnectionsPerPeer = *options.maxConnectionsPerPeer;
  if (deliveryTimeoutSeconds) {
    settings.deliveryTimeoutMillis = static_cast<std::int64_t>(*deliveryTimeoutSeconds * 1000);
  }
  if (options.maxReceivers) settings.maxReceivers = *options.maxReceivers;
  std::shared_ptr<HttpTransport> transport;
  try {
    transport = std::make_shared<HttpTransport>(std::move(settings));
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  transport->bind();
  return transport;
}

// Waits for SIGINT or SIGTERM (blocked in every thread), or until
// `seconds` have passed.
void waitForStop(const std::optional<double>& seconds) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (!seconds) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return;
  }
  const double whole = std::floor(*seconds);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(whole);
  deadline.tv_nsec += static_cast<long>((*seconds - whole) * 1e9);
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_sec -= 1;
      left.tv_nsec += 1'000'000'000L;
    }
    if (left.tv_sec < 0) return;
    const int sig = sigtimedwait(&set, nullptr, &left);
    if (sig > 0) return;
    if (errno == EAGAIN) return;
  }
}

std::chrono::steady_clock::time_point runStart;

long long millisBetween(std::chrono::steady_clock::time_point a,
                        std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}
long long millisSince(std::chrono::steady_clock::time_point a) {
  return millisBetween(a, std::chrono::steady_clock::now());
}

// What is left of --run-for, counted from the start of the run.
std::optional<double> remaining(const std::optional<double>& seconds) {
  if (!seconds) return std::nullopt;
  return std::max(0.0, *seconds - static_cast<double>(millisSince(runStart)) / 1000.0);
}

// Creates every agent, in the order given: the platform places agents added
// one after the other on one shard, so neighbours in a ring mostly share a
// thread.
std::chrono::steady_clock::time_point createAgents(runtime::Platform& platform,
                                                   std::vector<AgentEntry>& entries,
                                                   const core::AgentClasses& classes) {
  platform.reserveAgents(entries.size());
  core::AgentFactory factory = nullptr;
  const std::string* factoryClass = nullptr;
  for (auto& entry : entries) {
    if (factoryClass == nullptr || *factoryClass != entry.className) {
      factory = classes.find(entry.className);
      factoryClass = &entry.className;
    }
    try {
      platform.addAgent(std::move(entry.name), factory(), std::move(entry.arguments));
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
  }
  // The entries are no longer needed; give their memory back.
  std::vector<AgentEntry>().swap(entries);
  ::malloc_trim(0);
  return std::chrono::steady_clock::now();
}

// Waits until every agent has run its setup(), or a stop signal, or the end
// of --run-for. Returns true if it was told to stop.
bool waitForStart(runtime::Platform& platform, std::size_t agents,
                  const std::optional<double>& runFor) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  while (platform.startedAgents() < agents) {
    const auto left = remaining(runFor);
    if (left && *left <= 0) return true;
    timespec slice{0, 5'000'000};
    if (sigtimedwait(&set, nullptr, &slice) > 0) return true;
  }
  return false;
}

}  // namespace

int runHost(const HostOptions& options) {
  const auto startTime = std::chrono::steady_clock::now();
  runStart = startTime;
  try {
    loadAgentDirectory(defaultAgentDirectory());
    for (const auto& lib : options.libraries) loadAgentLibrary(lib);

    std::vector<AgentEntry> entries;
    std::optional<std::string> platformName = options.platformName;
    std::optional<unsigned> threads = options.threads;
    std::optional<double> deliveryTimeout = options.deliveryTimeoutSeconds;
    for (const auto& path : options.configs) {
      ConfigFile config = loadConfig(path);
      if (!platformName) platformName = config.platformName;
      if (!threads) threads = config.threads;
      if (!deliveryTimeout) deliveryTimeout = config.deliveryTimeoutSeconds;
      if (entries.empty()) {
        entries = std::move(config.agents);
      } else {
        entries.reserve(entries.size() + config.agents.size());
        for (auto& entry : config.agents) entries.push_back(std::move(entry));
      }
    }
    for (const auto& text : options.agents) entries.push_back(parseAgentOption(text));

    // Every class is checked before any agent exists; a name given twice is
    // refused when the agents are created, still before any starts.
    const auto& classes = core::AgentClasses::instance();
    for (const auto& entry : entries) {
      if (classes.find(entry.className) == nullptr) {
        const auto known = classes.names();
        throw UsageError(fmt::format(
            "unknown agent class \"{}\" (agent {}); known classes: {}", entry.className, entry.name,
            known.empty() ? "none" : fmt::format("{}", fmt::join(known, ", "))));
      }
    }

    // Signals are taken by waitForStop only: every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const auto transport = makeTransport(options, deliveryTimeout);
    runtime::PlatformOptions platformOptions;
    platformOptions.name =
        platformName.value_or(transport ? transport->defaultPlatformName() : defaultPlatformName());
    platformOptions.threads = threads.value_or(0);
    platformOptions.mailboxLimit = options.mailboxLimit;
    // At a stop signal, agents finish what they are at for a second before
    // what is still queued goes back to its senders.
    platformOptions.stopGraceMillis = 1000;
    runtime::Platform platform(std::move(platformOptions), std::make_shared<runtime::SteadyClock>(),
                               runtime::FdTraceSink::standardOutput());

    const std::size_t agentCount = entries.size();
    const auto created = createAgents(platform, entries, classes);
    platform.setTransport(transport);
    if (transport) {
      say(fmt::format("platform {} at {}", platform.getName(), platform.getAddresses().front()));
    } else {
      say(fmt::format("platform {} without transport: messages to other hosts fail back",
                      platform.getName()));
    }
    say(fmt::format("{} agents on {} threads", agentCount, platform.options().threads));
    platform.start();
    platform.startAgents();
    if (!waitForStart(platform, agentCount, options.runForSeconds)) {
      say(fmt::format("started {} agents in {} ms (creating them took {} ms)", agentCount,
                      millisSince(startTime), millisBetween(startTime, created)));
      waitForStop(remaining(options.runForSeconds));
    }
    platform.stop();
    return 0;
  } catch (const UsageError& e) {
    say(fmt::format("error: {}", e.what()));
    return 2;
  } catch (const std::exception& e) {
    say(fmt::format("error: {}", e.what()));
    return 1;
  }
}

}  // namespace vemo::host
