#include "host/Host.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <ctime>
#include <unordered_set>

#include "host/AgentSpec.h"
#include "host/Loader.h"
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
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
  return fmt::format("{}-{}/VEMO", host, ::getpid());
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

}  // namespace

int runHost(const HostOptions& options) {
  try {
    loadAgentDirectory(defaultAgentDirectory());
    for (const auto& lib : options.libraries) loadAgentLibrary(lib);

    std::vector<AgentSpec> specs;
    std::optional<std::string> platformName = options.platformName;
    std::optional<unsigned> threads = options.threads;
    for (const auto& path : options.configs) {
      ConfigFile config = loadConfig(path);
      if (!platformName) platformName = config.platformName;
      if (!threads) threads = config.threads;
      for (auto& spec : config.agents) specs.push_back(std::move(spec));
    }
    for (const auto& text : options.agents) specs.push_back(parseAgentOption(text));

    // Every class and name is checked before any agent exists.
    const auto& classes = core::AgentClasses::instance();
    std::unordered_set<std::string_view> names;
    names.reserve(specs.size());
    for (const auto& spec : specs) {
      if (classes.find(spec.className) == nullptr) {
        const auto known = classes.names();
        throw UsageError(fmt::format("unknown agent class \"{}\" (agent {}); known classes: {}",
                                     spec.className, spec.name,
                                     known.empty() ? "none" : fmt::format("{}", fmt::join(known, ", "))));
      }
      if (!names.insert(spec.name).second) {
        throw UsageError(fmt::format("two agents are named \"{}\"", spec.name));
      }
    }

    // Signals are taken by waitForStop only: every thread inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    runtime::PlatformOptions platformOptions;
    platformOptions.name = platformName.value_or(defaultPlatformName());
    platformOptions.threads = threads.value_or(0);
    platformOptions.mailboxLimit = options.mailboxLimit;
    runtime::Platform platform(std::move(platformOptions), std::make_shared<runtime::SteadyClock>(),
                               runtime::FdTraceSink::standardOutput());

    for (auto& spec : specs) {
      try {
        platform.addAgent(spec.name, classes.find(spec.className)(), std::move(spec.arguments));
      } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
      }
    }
    say(fmt::format("platform {}: {} agents on {} threads", platform.getName(), specs.size(),
                    platform.options().threads));
    platform.start();
    platform.startAgents();
    waitForStop(options.runForSeconds);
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
