// The host program's run: classes, settings and agents, the transport, the
// platform, start-up and stop.
#include "host/Host.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "admin/Console.h"
#include "host/AgentEntry.h"
#include "host/ArgumentCheck.h"
#include "host/ClassLoader.h"
#include "host/ConfigDump.h"
#include "host/ConfigFile.h"
#include "host/Cpus.h"
#include "host/HugePages.h"
#include "host/Progress.h"
#include "host/Signals.h"
#include "host/UsageError.h"
#include "host/Version.h"
#include "transport/http/Address.h"
#include "transport/http/HttpTransport.h"
#include "vemo/core/AgentClass.h"
#include "vemo/runtime/Platform.h"

namespace vemo::host {
namespace {

using Clock = std::chrono::steady_clock;

// A host of this many agents and more moves its dense heap regions onto
// 2 MB pages after start-up, down to single 2 MB regions: the small-block
// chunks that agents and behaviours live in are mapped one by one.
constexpr std::size_t kHugePageAgents = 10000;
constexpr std::size_t kHugePageRegionBytes = std::size_t{2} << 20;

void say(std::string_view line) { runtime::writeDiagnosticLine(line); }

long long millisBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

std::string defaultPlatformName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    std::snprintf(host, sizeof host, "localhost");
  return fmt::format("{}-{}/VEMO", host, ::getpid());
}

// The end of --run-for, counted from `start`; none without it.
std::optional<Clock::time_point> stopTime(Clock::time_point start,
                                          const std::optional<double>& seconds) {
  if (!seconds) return std::nullopt;
  return start +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

// What is left until `stopAt` (none: no end).
std::optional<Clock::duration> timeLeft(const std::optional<Clock::time_point>& stopAt) {
  if (!stopAt) return std::nullopt;
  return std::max(Clock::duration::zero(), *stopAt - Clock::now());
}

void loadClasses(const std::vector<std::string>& libraries) {
  loadAgentDirectory(defaultAgentDirectory());
  for (const auto& lib : libraries) {
    if (loadAgentLibrary(lib) == 0) {
      say(
          fmt::format("warning: agent library {} added no agent class (none in it, or only "
                      "names already taken)",
                      lib));
    }
  }
}

// The settings of the command line over those of the config files (the
// first file that gives a setting wins over later ones), and the agents of
// the files, then of the --agent options, in order.
HostSettings gatherInput(const HostOptions& options, std::vector<AgentEntry>& entries) {
  HostSettings settings = options.settings;
  for (const auto& path : options.configs) {
    ConfigFile config = loadConfig(path);
    settings.fillFrom(config.settings);
    if (entries.empty()) {
      entries = std::move(config.agents);
    } else {
      entries.insert(entries.end(), std::make_move_iterator(config.agents.begin()),
                     std::make_move_iterator(config.agents.end()));
    }
  }
  for (const auto& text : options.agents) entries.push_back(parseAgentOption(text));
  return settings;
}

// Every class is checked before any agent exists; a name given twice is
// refused when the agents are created, still before any starts.
void checkClasses(const std::vector<AgentEntry>& entries, const core::AgentClasses& classes) {
  const std::string_view* checked = nullptr;
  for (const auto& entry : entries) {
    if (checked != nullptr && *checked == entry.className) continue;
    if (classes.find(entry.className) == nullptr) {
      const auto known = classes.names();
      throw UsageError(fmt::format(
          "unknown agent class \"{}\" (agent {}); known classes: {}", entry.className, entry.name,
          known.empty() ? "none" : fmt::format("{}", fmt::join(known, ", "))));
    }
    checked = &entry.className;
  }
}

// The transport between hosts, listening already so that its address can
// name the platform; null with no-transport.
std::shared_ptr<transport::http::HttpTransport> makeTransport(const HostSettings& s) {
  using transport::http::HttpTransport;
  if (s.noTransport.value_or(false)) return nullptr;
  HttpTransport::Options options;
  if (s.listen) {
    try {
      const auto where = transport::http::parseHostPort(*s.listen);
      options.listenHost = where.host;
      options.listenPort = where.port;
    } catch (const std::invalid_argument& e) {
      throw UsageError(fmt::format("--listen: {}", e.what()));
    }
  }
  if (s.publicUrl) options.publicUrl = *s.publicUrl;
  if (s.allow && !s.allow->empty()) options.allow = *s.allow;
  if (s.maxConnectionsPerPeer) options.maxConnectionsPerPeer = *s.maxConnectionsPerPeer;
  if (s.deliveryTimeoutSeconds) {
    options.deliveryTimeoutMillis = static_cast<std::int64_t>(*s.deliveryTimeoutSeconds * 1000);
  }
  if (s.maxReceivers) options.maxReceivers = *s.maxReceivers;
  std::shared_ptr<HttpTransport> transport;
  try {
    transport = std::make_shared<HttpTransport>(std::move(options));
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  try {
    transport->bind();
  } catch (const std::runtime_error& e) {
    if (!s.listen) throw;
    throw UsageError(fmt::format(
        "{} (--listen, or listen in [platform]; leave it out to listen on a free port)", e.what()));
  }
  return transport;
}

// The agents whose setup() failed, as the platform's worker threads report
// them. Thread-safe.
class StartFailures {
 public:
  void add(std::string_view agent, std::string_view reason) {
    std::lock_guard lock(mutex_);
    if (count_++ == 0) first_ = fmt::format("{} failed: {}", agent, reason);
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // "a1 failed: why", or "3 failed; the first, a1 failed: why".
  std::string summary() const {
    std::lock_guard lock(mutex_);
    return count_ == 1 ? first_ : fmt::format("{} failed; the first, {}", count_, first_);
  }

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::string first_;
};

// Creates every agent on one thread per worker, each taking a contiguous
// range of them in the order given, so that neighbours in a ring share a
// thread but where the ranges meet.
void createAgents(runtime::Platform& platform, std::vector<AgentEntry>& entries,
                  const core::AgentClasses& classes, bool terminal) {
  platform.reserveAgents(entries.size());
  // The factory of each run of entries of one class, by the run's first index.
  std::vector<std::pair<std::size_t, core::AgentFactory>> factories;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || entries[i].className != entries[i - 1].className) {
      factories.emplace_back(i, classes.find(entries[i].className));
    }
  }
  const auto make = [&](std::size_t i) {
    const auto run = std::prev(
        std::upper_bound(factories.begin(), factories.end(), i,
                         [](std::size_t index, const auto& f) { return index < f.first; }));
    AgentEntry& entry = entries[i];
    return runtime::Platform::NewAgent{std::move(entry.name), run->second(),
                                       std::move(entry.arguments)};
  };
  Progress progress("creating", entries.size(), terminal);
  try {
    platform.addAgents(entries.size(), make, [&](std::size_t done) { progress.update(done); });
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  progress.finish();
  // The entries are no longer needed; give their memory back.
  std::vector<AgentEntry>().swap(entries);
  ::malloc_trim(0);
}

// Waits until every agent has run its setup(), or a stop signal, or the end
// of --run-for. Returns true if it was told to stop.
bool waitForStart(runtime::Platform& platform, std::size_t agents,
                  const std::optional<Clock::time_point>& stopAt, bool terminal) {
  Progress progress("started", agents, terminal);
  for (std::size_t started = 0; (started = platform.startedAgents()) < agents;) {
    progress.update(started);
    Clock::duration slice = std::chrono::milliseconds(5);
    if (const auto left = timeLeft(stopAt)) {
      if (*left == Clock::duration::zero()) return true;
      slice = std::min(slice, *left);
    }
    if (waitForStopSignal(slice)) return true;
  }
  return false;
}

// The operations console, listening already (its address is a usage
// error if taken); null with --no-admin.
std::unique_ptr<admin::Console> startConsole(
    runtime::Platform& platform, const HostSettings& host,
    const std::shared_ptr<transport::http::HttpTransport>& transport) {
  if (host.noAdmin.value_or(false)) return nullptr;
  admin::ConsoleOptions settings;
  if (host.admin) settings.listen = *host.admin;
  if (host.adminTokenFile) settings.tokenFile = *host.adminTokenFile;
  settings.inspector.version = kVersion;
  if (transport) settings.inspector.transport = admin::transportFigures(transport);
  std::unique_ptr<admin::Console> console;
  try {
    console = std::make_unique<admin::Console>(platform, std::move(settings));
  } catch (const std::exception& e) {
    throw UsageError(e.what());
  }
  say(fmt::format("console: {}", console->url()));
  return console;
}

}  // namespace

int runHost(const HostOptions& options) {
  const auto startTime = Clock::now();
  try {
    loadClasses(options.libraries);
    std::vector<AgentEntry> entries;
    HostSettings settings = gatherInput(options, entries);
    const auto stopAt = stopTime(startTime, settings.runForSeconds);
    const auto& classes = core::AgentClasses::instance();
    checkClasses(entries, classes);
    if (options.dumpConfig) {
      // The command's output, so on standard output; nothing is started.
      const std::string text = dumpConfig(settings, entries, options.libraries);
      std::fwrite(text.data(), 1, text.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    for (const auto& line : undeclaredArguments(
             entries, [&classes](std::string_view name) { return classes.startupKeys(name); })) {
      say(line);
    }

    // Stop signals are taken by the waits below only: every thread
    // started from here on inherits the mask.
    blockStopSignals();
    std::signal(SIGPIPE, SIG_IGN);

    const auto transport = makeTransport(settings);
    runtime::PlatformOptions platformOptions;
    platformOptions.name = settings.platformName.value_or(
        transport ? transport->defaultPlatformName() : defaultPlatformName());
    platformOptions.threads = settings.threads.value_or(usableCpus());
    if (settings.mailboxLimit) platformOptions.mailboxLimit = *settings.mailboxLimit;
    // At a stop signal, agents finish what they are at for a second before
    // what is still queued goes back to its senders.
    platformOptions.stopGraceMillis = 1000;
    StartFailures failures;
    platformOptions.onStartFailure = [&failures](std::string_view agent, std::string_view why) {
      failures.add(agent, why);
    };
    runtime::Platform platform(std::move(platformOptions), std::make_shared<runtime::SteadyClock>(),
                               runtime::FdTraceSink::standardOutput());

    const bool terminal = Progress::standardErrorIsTerminal();
    const std::size_t agentCount = entries.size();
    if (agentCount == 0) say("no agents given; see --help");
    createAgents(platform, entries, classes, terminal);
    const auto created = Clock::now();
    platform.setTransport(transport);
    if (transport) {
      say(fmt::format("platform {} at {}", platform.getName(), platform.getAddresses().front()));
    } else {
      say(fmt::format("platform {} without transport: messages to other hosts fail back",
                      platform.getName()));
    }
    say(fmt::format("{} agents on {} threads", agentCount, platform.options().threads));
    const auto console = startConsole(platform, settings, transport);
    platform.start();
    platform.startAgents();
    if (console) console->start();
    // The console's own agent starts beside the others.
    if (!waitForStart(platform, agentCount + (console ? 1 : 0), stopAt, terminal)) {
      const std::size_t failed = failures.count();
      const std::string times =
          fmt::format("in {} ms (creating them took {} ms)", millisBetween(startTime, Clock::now()),
                      millisBetween(startTime, created));
      if (failed == 0) {
        say(fmt::format("started {} agents {}", agentCount, times));
      } else {
        say(fmt::format("started {} of {} agents {}; {}", agentCount - failed, agentCount, times,
                        failures.summary()));
      }
      // What the setups used and freed (pings, failure notices, trace
      // lines) goes back to the system first; then the agents' memory is in
      // place: a large host's goes onto 2 MB pages, a small one's (a few
      // arenas of malloc) stays as it is.
      ::malloc_trim(0);
      if (agentCount >= kHugePageAgents) useHugePages(kHugePageRegionBytes);
      waitForStopSignal(timeLeft(stopAt));
    }
    if (console) console->stop();
    platform.stop();
    if (const std::size_t failed = failures.count(); failed != 0) {
      say(fmt::format("exit status 1: {} of {} agents failed at start", failed, agentCount));
      return 1;
    }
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
