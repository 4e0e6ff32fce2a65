#include "vemo/runtime/Platform.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <thread>

#include "runtime/AgentAccess.h"
#include "runtime/Context.h"
#include "runtime/Diagnostics.h"
#include "runtime/Directory.h"
#include "runtime/Shard.h"

namespace vemo::runtime {

using lang::acl::ACLMessage;

namespace {

// Passes before `runDue` gives up on work that keeps asking to run "soon".
constexpr int kMaxPassesPerInstant = 64;

void writeToStandardError(std::string_view line) {
  std::string out = fmt::format("vemo: {}\n", line);
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void checkName(std::string_view name) {
  if (name.empty()) throw std::invalid_argument("an agent name must not be empty");
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '@' || u <= ' ' || u == 0x7F || c == '(' || c == ')' || c == '"') {
      throw std::invalid_argument(fmt::format(
          "invalid agent name \"{}\": it may not hold '@', quotes, parentheses, spaces or "
          "control characters",
          name));
    }
  }
}

// Appends ACL text for a word, quoted unless it is a plain word.
void appendAclWord(std::string& out, std::string_view s) {
  const bool plain = !s.empty() && s.find_first_of(" \t\r\n()\"") == std::string_view::npos &&
                     s.front() != '#' && s.front() != '-' &&
                     !(s.front() >= '0' && s.front() <= '9');
  if (plain) {
    out += s;
    return;
  }
  out += '"';
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

TraceSink::~TraceSink() = default;
Transport::~Transport() = default;

std::int64_t LatenessStats::percentile(double fraction) const {
  if (runs == 0) return 0;
  const auto target = static_cast<std::uint64_t>(fraction * static_cast<double>(runs));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < histogram.size(); ++i) {
    seen += histogram[i];
    if (seen >= target && seen > 0) return static_cast<std::int64_t>(i);
  }
  return maxMillis;
}

Platform::Platform(PlatformOptions options, std::shared_ptr<Clock> clock,
                   std::shared_ptr<TraceSink> trace)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      trace_(std::move(trace)),
      directory_(std::make_unique<detail::Directory>()) {
  if (!clock_) clock_ = std::make_shared<SteadyClock>();
  if (!trace_) trace_ = FdTraceSink::standardOutput();
  if (!options_.diagnostics) options_.diagnostics = writeToStandardError;
  diagnostics_ = std::make_unique<detail::Diagnostics>(options_.diagnostics, *clock_,
                                                       options_.diagnosticsPerSecond);
  ams_ = core::AID("ams@" + options_.name, true);
  unsigned n = options_.threads != 0 ? options_.threads : std::thread::hardware_concurrency();
  n = std::max(n, 1u);
  options_.threads = n;
  shards_.reserve(n);
  for (unsigned i = 0; i < n; ++i) shards_.push_back(std::make_unique<detail::Shard>(*this, i));
}

Platform::~Platform() {
  stop();
  // Agents go before the directory that names them.
  shards_.clear();
}

void Platform::setTransport(std::shared_ptr<Transport> transport) {
  if (running_) throw std::logic_error("setTransport: the platform is already running");
  transport_ = std::move(transport);
  if (transport_) {
    transport_->start(*this);
    addresses_ = transport_->localAddresses();
    ams_ = core::AID("ams@" + options_.name, true);
    for (const auto& a : addresses_) ams_.addAddresses(a);
  }
}

core::Agent& Platform::addAgent(std::string localName, std::unique_ptr<core::Agent> agent,
                                std::shared_ptr<const core::Arguments> arguments) {
  if (!agent) throw std::invalid_argument("addAgent: no agent given");
  checkName(localName);
  using detail::AgentAccess;
  AgentAccess::localName(*agent) = std::move(localName);
  AgentAccess::arguments(*agent) = std::move(arguments);
  AgentAccess::platform(*agent) = this;
  // Agents added one after the other share a shard in runs of a few dozen:
  // neighbours that message each other (a ring, say) then mostly do so
  // without crossing threads, and many agents still spread evenly.
  constexpr std::size_t kRun = 64;
  const std::size_t index =
      nextShard_.fetch_add(1, std::memory_order_relaxed) / kRun % shards_.size();
  detail::Shard& shard = *shards_[index];
  AgentAccess::shard(*agent) = &shard;
  if (!directory_->insert(*agent)) {
    throw std::invalid_argument(
        fmt::format("an agent named \"{}\" already exists", agent->getLocalName()));
  }
  core::Agent& ref = *agent;
  shard.postAdded(std::move(agent));
  return ref;
}

void Platform::startAgents() {
  for (auto& shard : shards_) shard->postStartEnabled();
}

std::size_t Platform::agentCount() const noexcept { return directory_->size(); }

std::size_t Platform::startedAgents() const noexcept {
  std::size_t n = 0;
  for (const auto& shard : shards_) n += shard->setupsDone();
  return n;
}

void Platform::reserveAgents(std::size_t n) { directory_->reserve(n); }

void Platform::start() {
  if (running_) return;
  running_ = true;
  for (auto& shard : shards_) shard->startThread();
}

void Platform::stop() {
  if (transport_) transport_->stop();
  if (running_) {
    for (auto& shard : shards_) shard->stopThread();
    running_ = false;
  }
  trace_->flush();
  diagnostics_->flush();
}

void Platform::runDue() {
  detail::ContextGuard context(this);
  for (int pass = 0; pass < kMaxPassesPerInstant; ++pass) {
    bool more = false;
    for (auto& shard : shards_) more |= shard->runRound();
    if (!more) return;
  }
}

void Platform::runUntil(std::int64_t clockMillis, ManualClock& clock) {
  runDue();
  for (;;) {
    const std::int64_t now = clock.nowMillis();
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (auto& shard : shards_) next = std::min(next, shard->nextDueClock());
    // Work still runnable at this instant moves on by a millisecond.
    if (next <= now) next = now + 1;
    if (next > clockMillis) break;
    clock.set(next);
    runDue();
  }
  if (clock.nowMillis() < clockMillis) {
    clock.set(clockMillis);
    runDue();
  }
}

bool Platform::isLocal(const core::AID& aid) const noexcept {
  const std::string_view platform = aid.getPlatformName();
  return platform.empty() || platform == options_.name;
}

void Platform::deliverOne(std::unique_ptr<ACLMessage> msg) {
  const core::AID& r = msg->getReceivers().front();
  if (!isLocal(r)) {
    std::string platform(r.getPlatformName());
    if (!transport_) {
      failBack(*msg, r,
               fmt::format("platform unreachable: {} (this host has no transport)", platform));
      return;
    }
    std::vector<core::AID> receivers{r};
    transport_->send(std::move(msg), std::move(receivers), std::move(platform));
    return;
  }
  deliverOrFailBack(r, msg);
}

void Platform::deliverOrFailBack(const core::AID& receiver, std::unique_ptr<ACLMessage>& msg) {
  // `receiver` may view the message, which stays with us unless delivered.
  const std::string_view name = receiver.getLocalName();
  switch (deliverLocal(name, msg)) {
    case LocalDelivery::Delivered:
      break;
    case LocalDelivery::NoSuchAgent:
      failBack(*msg, receiver, fmt::format("no such agent: {}", name));
      break;
    case LocalDelivery::QueueFull:
      failBack(*msg, receiver,
               fmt::format("queue full: {} has {} messages waiting", name, options_.mailboxLimit));
      break;
  }
}

void Platform::deliver(std::unique_ptr<ACLMessage> msg) {
  if (msg->getReceivers().size() == 1) {
    // The common case: no copy of the receiver list or of the message.
    deliverOne(std::move(msg));
    return;
  }
  const std::vector<core::AID> receivers = msg->getReceivers();
  if (receivers.empty()) {
    failBack(*msg, core::AID(), "the message has no receiver");
    return;
  }
  // Receivers on other platforms, grouped by platform in order of appearance.
  std::vector<std::pair<std::string, std::vector<core::AID>>> remote;
  std::vector<const core::AID*> local;
  for (const auto& r : receivers) {
    if (isLocal(r)) {
      local.push_back(&r);
      continue;
    }
    const std::string_view platform = r.getPlatformName();
    auto it = std::find_if(remote.begin(), remote.end(),
                           [&](const auto& group) { return group.first == platform; });
    if (it == remote.end()) {
      remote.emplace_back(std::string(platform), std::vector<core::AID>{});
      it = std::prev(remote.end());
    }
    it->second.push_back(r);
  }

  for (std::size_t i = 0; i < remote.size(); ++i) {
    auto& [platform, group] = remote[i];
    if (!transport_) {
      for (const auto& r : group) {
        failBack(*msg, r,
                 fmt::format("platform unreachable: {} (this host has no transport)", platform));
      }
      continue;
    }
    const bool last = local.empty() && i + 1 == remote.size();
    auto copy = last ? std::move(msg) : std::make_unique<ACLMessage>(*msg);
    transport_->send(std::move(copy), std::move(group), std::move(platform));
  }

  for (std::size_t i = 0; i < local.size(); ++i) {
    auto copy = i + 1 == local.size() ? std::move(msg) : std::make_unique<ACLMessage>(*msg);
    deliverOrFailBack(*local[i], copy);
  }
}

Platform::LocalDelivery Platform::deliverLocal(std::string_view localName,
                                               std::unique_ptr<ACLMessage>& msg) {
  // A message to the agent that is running on this thread (a failure notice
  // for its own send, say) needs no look-up: it cannot be removed meanwhile.
  if (core::Agent* self = detail::currentAgent();
      self != nullptr && detail::AgentAccess::platform(*self) == this &&
      self->getLocalName() == localName &&
      detail::AgentAccess::state(*self) != detail::AgentState::Removed) {
    return deliverTo(*self, msg);
  }
  LocalDelivery result = LocalDelivery::NoSuchAgent;
  directory_->withAgent(localName, [&](core::Agent& agent) { result = deliverTo(agent, msg); });
  return result;
}

Platform::LocalDelivery Platform::deliverTo(core::Agent& agent, std::unique_ptr<ACLMessage>& msg) {
  using detail::AgentAccess;
  if (AgentAccess::mailbox(agent).push(msg, options_.mailboxLimit) ==
      core::detail::Mailbox::Push::Full) {
    return LocalDelivery::QueueFull;
  }
  // Sequentially consistent with the queue's count (see Shard::schedule).
  auto& wake = AgentAccess::wakeState(agent);
  const std::uint8_t state = wake.load(std::memory_order_seq_cst);
  if ((state & detail::kWaitingForMessage) != 0 && (state & detail::kWakePosted) == 0 &&
      (wake.fetch_or(detail::kWakePosted, std::memory_order_acq_rel) & detail::kWakePosted) == 0) {
    AgentAccess::shard(agent)->postWake(agent);
  }
  return LocalDelivery::Delivered;
}

void Platform::failBack(const ACLMessage& failed, const core::AID& receiver,
                        std::string_view reason) {
  const core::AID& sender = failed.getSender();
  const std::string_view receiverName =
      receiver.empty() ? std::string_view("(none)") : std::string_view(receiver.getName());
  if (failed.getPerformative() == ACLMessage::FAILURE && sender.getLocalName() == "ams") {
    report(fmt::format("a failure notice could not be returned to {} and was dropped: {}",
                       receiverName, reason));
    return;
  }
  if (sender.empty()) {
    report(fmt::format("a message without sender could not reach {} and was dropped: {}",
                       receiverName, reason));
    return;
  }
  auto notice = std::make_unique<ACLMessage>(ACLMessage::FAILURE);
  notice->addReceiver(sender);
  std::string content;
  content.reserve(160 + ams_.getName().size() + receiverName.size() + reason.size());
  content += "((action (agent-identifier :name ";
  appendAclWord(content, ams_.getName());
  content += ") (send-message :receiver (set (agent-identifier :name ";
  appendAclWord(content, receiverName);
  content += ")))) (internal-error ";
  appendAclWord(content, reason.empty() ? "failed" : reason);
  content += "))";
  notice->setContent(std::move(content));
  notice->setSender(ams_);
  notice->setLanguage("fipa-sl");
  notice->setInReplyTo(failed.getReplyWith());
  notice->setConversationId(failed.getConversationId());
  notice->setProtocol(failed.getProtocol());
  deliver(std::move(notice));
}

void Platform::report(std::string_view line) const { diagnostics_->write(line); }

void Platform::resetLatenessMax() noexcept {
  for (auto& shard : shards_) shard->resetLatenessMax();
}

LatenessStats Platform::lateness() const {
  LatenessStats stats;
  for (const auto& shard : shards_) shard->addLateness(stats);
  return stats;
}

}  // namespace vemo::runtime
