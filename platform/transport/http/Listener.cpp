// Asio's handlers use a thread fence that ThreadSanitizer does not model;
// GCC says so for every instantiation. The fence is not what keeps this
// file's data safe (the I/O thread does).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "transport/http/Listener.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runtime/TransportHost.h"
#include "transport/http/AsioAddress.h"
#include "transport/http/ServerSession.h"

namespace vemo::transport::http {
namespace {

// Diagnostics about what peers send, at most this many a second.
constexpr unsigned kComplaintsPerSecond = 10;

// A session's name in the admission: its address.
Admission::Id idOf(const ServerSession* session) noexcept {
  // The number is turned back into a pointer in `admit`, only to look it up in `sessions_`. An id
  // must leave the admission before its session is freed, or a new session at the same address
  // would share it.
  return reinterpret_cast<std::uintptr_t>(session);
}

// Monotonic, so setting the wall clock neither ages nor rejuvenates idle connections. `idle` and
// `admit` both take their times from here, which keeps them comparable.
std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

}  // namespace

// Counts in windows of a second, whatever the lines say. With a limit of 10, 13 lines in one
// window let 10 through and hold 3; the first line of a later window carries "(3 similar lines
// held back)". Held lines are thus mentioned only once another line gets through.
std::optional<std::string> Listener::ComplaintLimiter::admit(std::string line) {
  const SteadyTime now = SteadyClock::now();
  if (now - windowStart_ >= std::chrono::seconds(1)) {
    windowStart_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ >= perSecond_) {
    ++held_;
    return std::nullopt;
  }
  ++inWindow_;
  if (held_ != 0) {
    fmt::format_to(std::back_inserter(line), " ({} similar lines held back)", held_);
    held_ = 0;
  }
  return line;
}

Listener::Listener(const HttpTransport::Options& options, const NetworkList& allow,
                   Counters& counters, asio::io_context& io)
    : options_(options),
      counters_(counters),
      io_(io),
      allow_(allow),
      acceptor_(io),
      acceptRetry_(io),
      admission_(Admission::Limits{options.maxConnections, options.maxConnectionsPerPeer,
                                   options.idleTimeoutMillis, options.crowdedIdleTimeoutMillis}),
      limiter_(kComplaintsPerSecond) {
  limits_.maxHeaderBytes = options.maxHeaderBytes;
  limits_.maxBodyBytes = options.maxBodyBytes;
  limits_.maxReceivers = options.maxReceivers;
}

Listener::~Listener() = default;

// Repeated calls do nothing once it has succeeded, so `start` can call it after an explicit
// `bind`. `bound_` is set last: after a failure the listener counts as unbound and another call
// starts afresh.
void Listener::bind() {
  if (bound_) return;
  const std::string where = formatHostPort(options_.listenHost, options_.listenPort);
  try {
    tcp::resolver resolver(io_);
    const auto results = resolver.resolve(options_.listenHost, std::to_string(options_.listenPort),
                                          tcp::resolver::passive | tcp::resolver::numeric_service);
    if (results.empty()) throw std::runtime_error("the address resolves to nothing");
    // Only the first address the name resolves to is listened on.
    const tcp::endpoint endpoint = results.begin()->endpoint();
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    if (endpoint.address().is_v6()) {
      // "::" takes IPv4 peers too; the allowed networks still apply.
      error_code ignored;
      acceptor_.set_option(asio::ip::v6_only(false), ignored);
    }
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    const tcp::endpoint actual = acceptor_.local_endpoint();
    listenText_ = formatHostPort(actual.address().to_string(), actual.port());
    if (!options_.publicUrl.empty()) {
      publicUrl_ = options_.publicUrl;
    } else {
      std::string host = actual.address().to_string();
      // Peers cannot connect to a wildcard address, so the machine's name stands in for it. The
      // last byte of the buffer stays zero, since a truncated name may come without a terminator.
      // If the call fails, the wildcard text remains.
      if (actual.address().is_unspecified()) {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') host = name;
      }
      publicUrl_ = fmt::format("http://{}/acc", formatHostPort(host, actual.port()));
    }
  } catch (const std::exception& e) {
    // An acceptor left open would make `open` fail on the next attempt.
    close();
    throw std::runtime_error(fmt::format("cannot listen on {}: {}", where, e.what()));
  }
  limits_.path = parseUrl(publicUrl_).value_or(Url{}).target;
  // Cuts off a query: "/in?x=1" becomes "/in". Without a '?', `find` gives npos and the whole
  // target stays.
  limits_.path = limits_.path.substr(0, limits_.path.find('?'));
  if (limits_.path.empty()) limits_.path = "/acc";
  bound_ = true;
}

// A pending accept then completes with operation_aborted, which its handler drops without trying
// again.
void Listener::close() {
  error_code ignored;
  acceptor_.close(ignored);
}

void Listener::start(runtime::TransportHost& platform) {
  // Set before accepting, because `complain` reports through it.
  platform_ = &platform;
  accept();
}

void Listener::shutdown() {
  // An accept or retry that has already completed may still be queued without an error; this flag
  // makes its handler give up.
  shuttingDown_ = true;
  close();
  acceptRetry_.cancel();
  // Closes from a copy, so that a session calling `forget` meanwhile neither breaks the walk nor
  // is freed during it.
  std::vector<std::shared_ptr<ServerSession>> open;
  open.reserve(sessions_.size());
  for (auto& entry : sessions_) open.push_back(entry.second);
  for (auto& s : open) s->close();
}

void Listener::deliverLater(std::shared_ptr<ServerSession> session) {
  // Posted behind the completions already queued: those are this round.
  if (waiting_.empty()) asio::post(io_, [this] { deliverWaiting(); });
  waiting_.push_back(std::move(session));
}

void Listener::deliverWaiting() {
  // The vectors swap, so that neither allocates again from round to round.
  std::vector<std::shared_ptr<ServerSession>> round;
  round.swap(spare_);
  // Emptied before the loops: a session queued during them finds `waiting_` empty and posts a new
  // round.
  round.swap(waiting_);
  for (const auto& s : round) s->deliverTaken();
  for (const auto& s : round) s->afterReceive(true);
  // They read on behind the completions queued already, not at once after
  // their answers: by then most peers have sent their next request, and a
  // read that finds nothing costs a call of its own.
  if (readers_.empty()) {
    // `post` never runs the handler inside the call, so filling `readers_` afterwards is in time.
    // When it was not empty, a `readOn` is already on its way.
    asio::post(io_, [this] { readOn(); });
    readers_.swap(round);
  } else {
    for (auto& s : round) readers_.push_back(std::move(s));
  }
  round.clear();
  spare_.swap(round);
}

void Listener::readOn() {
  std::vector<std::shared_ptr<ServerSession>> sessions;
  sessions.swap(readersSpare_);
  sessions.swap(readers_);
  for (const auto& s : sessions) s->readOn();
  sessions.clear();
  readersSpare_.swap(sessions);
}

void Listener::forget(ServerSession* session) {
  // Released before the erase, which may drop the last reference to the session.
  admission_.release(idOf(session));
  sessions_.erase(session);
  setGauge(counters_.connectionsIn, sessions_.size());
}

void Listener::idle(ServerSession* session) { admission_.idle(idOf(session), steadyMillis()); }

void Listener::busy(ServerSession* session) { admission_.busy(idOf(session)); }

void Listener::accept() {
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (shuttingDown_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly.
      complain(fmt::format("accepting a connection failed: {}", ec.message()));
      // No accept is pending during the pause; accepting again at once could fail in a tight loop.
      acceptRetry_.expires_after(std::chrono::milliseconds(100));
      acceptRetry_.async_wait([this](const error_code& e) {
        if (!e && !shuttingDown_) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void Listener::admit(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;
  const auto address = remote.address();
  const std::string peer = formatHostPort(address.to_string(), remote.port());
  if (!allow_.contains(addressBytes(address))) {
    bump(counters_.connectionsRefused);
    complain(fmt::format("refused a connection from {}: not in the allowed networks ({})", peer,
                         fmt::join(allow_.texts(), ", ")));
    socket.close(ec);
    return;
  }
  const std::string from = address.to_string();
  const std::int64_t now = steadyMillis();
  const Admission::Verdict verdict = admission_.admit(from, now);
  // Idle ones make room: nothing is under way on them, and a client
  // connects again when it has a request.
  for (const Admission::Id id : verdict.close) {
    const auto it = sessions_.find(reinterpret_cast<ServerSession*>(id));
    if (it == sessions_.end()) continue;
    // Holds the session through its own `close`, even if that removes the map entry.
    const std::shared_ptr<ServerSession> idleOne = it->second;
    idleOne->close();
  }
  if (!verdict.close.empty()) {
    complain(fmt::format("closed {} idle connection(s) to make room for one from {}",
                         verdict.close.size(), peer));
  }
  if (!verdict.admitted) {
    bump(counters_.connectionsRefused);
    complain(fmt::format("turned away a connection from {}: {}", peer, verdict.refusal));
    // The Content-Length is written by hand: 20 characters and a newline make 21, so it must
    // change with the text.
    const std::string busy = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nDate: {}\r\n"
        "Content-Type: text/plain; charset=UTF-8\r\nContent-Length: 21\r\n"
        "Connection: close\r\n\r\ntoo many connections\n",
        httpDate(std::time(nullptr)));
    // One attempt without blocking: a peer that does not read cannot hold up the I/O thread, and
    // whatever does not fit is dropped.
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(busy), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    return;
  }
  // Sends small answers at once instead of waiting for earlier data to be acknowledged.
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<ServerSession>(*this, std::move(socket), peer);
  // Registered here and in the admission before `start`, so that a session reporting itself idle,
  // busy or gone is already known to both.
  sessions_.emplace(session.get(), session);
  setGauge(counters_.connectionsIn, sessions_.size());
  admission_.add(idOf(session.get()), from, now);
  session->start();
}

void Listener::complain(std::string line) {
  // All complaints share one limiter, so a burst of one kind can hold back another.
  if (auto admitted = limiter_.admit(std::move(line))) platform_->report(*admitted);
}

void Listener::onOutcome(const std::string& peer, const RequestOutcome& outcome) {
  if (outcome.status == 200) {
    bump(counters_.requestsAccepted);
    // A repeat counts as accepted too, since it was answered 200.
    if (outcome.repeat) bump(counters_.repeatsDropped);
    return;
  }
  bump(counters_.requestsRejected);
  complain(
      fmt::format("answered a request from {} with {}: {}", peer, outcome.status, outcome.reason));
}

}  // namespace vemo::transport::http
