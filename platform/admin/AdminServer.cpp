// The admin listener: accepting, reading requests, the access checks, and
// writing answers and event streams, all on one I/O thread.
#include "admin/AdminServer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <optional>
#include <stdexcept>
#include <thread>

#include "admin/Access.h"
#include "admin/Beast.h"
#include "admin/MessageTap.h"

namespace vemo::admin {
namespace {

// Serves the admin API and a live message stream over HTTP, with one thread running all
// connections. Impl accepts sockets and gives each to a Session, which loops through read(),
// onRead() and write(), or switches for good to the cycle of flush(), scheduleStream() and
// streamTick(). Sessions and their list are touched on the I/O thread alone and need no lock,
// which is why stop() posts its work there. Pending handlers keep a Session alive through
// shared_from_this(), while the list holds weak pointers. bind() fixes the address and the access
// rules before start() launches the thread.
std::string hostPort(const std::string& host, std::uint16_t port) {
  // An IPv6 address needs brackets to set its colons apart from the port's: "::1" and 8080 give
  // "[::1]:8080".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::chrono::milliseconds ms(std::int64_t n) { return std::chrono::milliseconds(n); }

class Session;

}  // namespace

struct AdminServer::Impl {
  Impl(Inspector& i, AdminServerOptions o, ApiOptions a)
      : inspector(i), options(std::move(o)), api(i, a) {}

  Inspector& inspector;
  AdminServerOptions options;
  Api api;
  AccessRules rules;
  // Must stay above the acceptor, which is constructed from it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  bool bound = false;
  bool prepared = false;  // I/O thread only
  std::string address;
  // Open connections, for `stop` and the connection limit; I/O thread only.
  std::list<std::weak_ptr<Session>> sessions;

  void accept();
};

namespace {

// One connection: requests and answers in turn, or, once it asks for the
// message stream, events until either side closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(AdminServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  // A connection past the limit is answered 503 and closed.
  void start(std::list<std::weak_ptr<Session>>::iterator self, bool busy) {
    // Stored for a busy connection as well, because finish() erases through it. List iterators
    // stay valid while other sessions come and go.
    self_ = self;
    if (busy) {
      write(errorResponse(503, "too many admin connections"), false);
      return;
    }
    read();
  }
  // Errors are ignored, as the peer may be gone already. Closing the socket and cancelling the
  // timer make outstanding handlers run, and those call finish().
  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    timer_.cancel();
  }
  // Forgets the connection (once; later calls do nothing).
  void finish() {
    // Several paths can end one session, such as a failed write followed by stop(); erasing the
    // same iterator twice would be undefined behaviour.
    if (finished_) return;
    finished_ = true;
    if (sub_) server_.inspector.tap().unsubscribe(sub_);
    server_.sessions.erase(self_);
  }

 private:
  void read() {
    // A Beast parser serves one message, so each request gets a new one. The buffer is kept, since
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.maxHeaderBytes));
    parser_->body_limit(server_.options.maxBodyBytes);
    // Covers both the wait for a request and the time taken to read it.
    stream_.expires_after(ms(server_.options.idleTimeoutMillis));
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(const error_code& ec) {
    // The rest of the body is still unread, so the connection cannot carry another request and is
    // closed after the answer.
    if (ec == bhttp::error::body_limit) {
      write(errorResponse(
                413, fmt::format("the body is larger than {} bytes", server_.options.maxBodyBytes)),
            false);
      return;
    }
    if (ec == bhttp::error::header_limit) {
      write(errorResponse(431, "the request header is too large"), false);
      return;
    }
    if (ec) {
      // A malformed request gets an answer; a closed or idle one does not.
      if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        write(errorResponse(400, fmt::format("malformed request: {}", ec.message())), false);
        return;
      }
      // Nothing is left pending, so the session and its socket go once this handler lets go of
      // them.
      finish();
      return;
    }
    const auto& req = parser_->get();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    // The facts below are views into the request, the parser and this target. They stay valid
    // because the parser is not replaced until the answer has been written.
    const auto target = parseTarget(request.target);
    RequestFacts facts;
    facts.method = request.method;
    facts.host = req[bhttp::field::host];
    // Looked up with find() so that a missing header stays distinct from an empty one.
    if (const auto it = req.find(bhttp::field::origin); it != req.end()) facts.origin = it->value();
    facts.authorization = req[bhttp::field::authorization];
    if (target) facts.queryToken = target->param("token");
    const bool keepAlive = req.keep_alive();
    // Checked before any routing, so the message stream is under the same rules as the API.
    if (const auto refusal = checkAccess(server_.rules, facts)) {
      write(errorResponse(refusal->status, refusal->message), keepAlive);
      return;
    }
    if (target && target->path == "/api/messages" && request.method == "GET") {
      const std::string* agents = target->param("agents");
      openStream(parseAgentList(agents ? *agents : ""));
      return;
    }
    request.body = std::move(parser_->get().body());
    // Runs on the I/O thread, so a slow API call holds up every other connection.
    write(server_.api.handle(request), keepAlive);
  }

  void write(Response r, bool keepAlive) {
    // Shared with the completion handler, because async_write needs the message to exist until it
    // is done.
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(r.status);
    res->set(bhttp::field::content_type, r.contentType);
    res->set(bhttp::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Referrer-Policy", "no-referrer");
    res->set("X-Frame-Options", "DENY");
    // Tests the start of the value, so a type with a charset after it matches too.
    if (r.contentType.rfind("text/html", 0) == 0) {
      res->set("Content-Security-Policy",
               "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
               "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    }
    // Set after the defaults, so a header from the API replaces a default of the same name.
    for (auto& [k, v] : r.headers) res->set(k, v);
    res->body() = std::move(r.body);
    res->keep_alive(keepAlive);
    // Derives Content-Length from the body and must therefore follow it.
    res->prepare_payload();
    stream_.expires_after(ms(server_.options.idleTimeoutMillis));
    bhttp::async_write(
        stream_, *res,
        [self = shared_from_this(), res, keepAlive](const error_code& ec, std::size_t) {
          if (ec || !keepAlive) {
            self->close();
            self->finish();
            return;
          }
          // The next read starts once the answer is out, which keeps answers in the order of the
          // requests.
          self->read();
        });
  }

  // Turns the connection into an event stream; it does not go back to reading requests.
  void openStream(AgentFilter agents) {
    sub_ = server_.inspector.tap().subscribe(std::move(agents));
    if (!sub_) {
      write(errorResponse(429, "too many open message streams"), false);
      return;
    }
    // A stream may be quiet for longer than the idle timeout.
    stream_.expires_never();
    // Written by hand because the body has no length and ends when the connection closes. The
    // retry field asks the browser to wait 2000 ms before reconnecting.
    pending_ =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 2000\n\n";
    flush();
    watchForClose();
  }

  // Notices when the client goes away (a stream's client sends nothing).
  void watchForClose() {
    stream_.socket().async_read_some(
        asio::buffer(discard_), [self = shared_from_this()](const error_code& ec, std::size_t) {
          if (ec) {
            // finish() is left to the write or timer handler that is still outstanding: it sees
            // the error or the closed socket.
            self->close();
            return;
          }
          self->watchForClose();
        });
  }

  void flush() {
    writing_ = true;
    // async_write reads from out_ until it completes, so new text is gathered in pending_
    // meanwhile.
    out_ = std::move(pending_);
    pending_.clear();
    asio::async_write(stream_.socket(), asio::buffer(out_),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) {
                          self->close();
                          self->finish();
                          return;
                        }
                        // The timer is armed after the write has completed, so two writes never
                        // overlap and a slow client delays its own next tick.
                        self->scheduleStream();
                      });
  }

  void scheduleStream() {
    timer_.expires_after(ms(server_.options.streamIntervalMillis));
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      // The timer may have expired just before close() cancelled it; then there is no error, and
      // the closed socket is what ends the session.
      if (ec || !self->stream_.socket().is_open()) {
        self->finish();
        return;
      }
      self->streamTick();
    });
  }

  // Sends what has gathered since the last tick as one write.
  void streamTick() {
    events_.clear();
    const std::uint64_t skipped = sub_->take(events_);
    // Goes ahead of the events, so the client learns of the gap first. A count of 5 gives
    // {"skipped":5}; doubled braces are literal ones in fmt.
    if (skipped != 0) {
      pending_ += fmt::format("event: skipped\ndata: {{\"skipped\":{}}}\n\n", skipped);
    }
    for (const auto& e : events_) {
      pending_ += "data: ";
      pending_ += eventJson(e);
      pending_ += "\n\n";
    }
    const auto now = std::chrono::steady_clock::now();
    // A line starting with a colon is a comment that event stream clients ignore. Writing it also
    // brings a dead connection to light as a write error.
    if (pending_.empty() && now - lastSent_ >= ms(server_.options.streamKeepAliveMillis)) {
      pending_ = ": keep-alive\n\n";
    }
    if (pending_.empty()) {
      scheduleStream();
      return;
    }
    lastSent_ = now;
    flush();
  }

  AdminServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::list<std::weak_ptr<Session>>::iterator self_;
  bool finished_ = false;

  // Message stream.
  std::shared_ptr<Subscription> sub_;
  // Takes its executor from stream_, which must be declared first.
  asio::steady_timer timer_{stream_.get_executor()};
  std::vector<MessageEvent> events_;
  std::string pending_;
  std::string out_;
  bool writing_ = false;
  std::chrono::steady_clock::time_point lastSent_ = std::chrono::steady_clock::now();
  std::array<char, 256> discard_{};
};

}  // namespace

void AdminServer::Impl::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    // Closing the acceptor ends the loop here; other errors fall through to the next accept.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      // The inspector is prepared at the first connection, so a listener nobody visits does not
      // cause that work.
      if (!prepared) {
        prepared = true;
        inspector.prepare();
      }
      auto session = std::make_shared<Session>(*this, std::move(socket));
      // Measured before the new session is added: with a limit of 2, the third connection finds 2
      // and is turned away.
      const bool busy = sessions.size() >= options.maxConnections;
      sessions.push_front(session);
      session->start(sessions.begin(), busy);
    }
    accept();
  });
}

AdminServer::AdminServer(Inspector& inspector, AdminServerOptions options, ApiOptions api)
    : impl_(std::make_unique<Impl>(inspector, std::move(options), api)) {}

// Joins the thread, so no handler can touch Impl after it is gone.
AdminServer::~AdminServer() { stop(); }

void AdminServer::bind() {
  Impl& s = *impl_;
  if (s.bound) return;
  const std::string where = hostPort(s.options.host, s.options.port);
  tcp::endpoint endpoint;
  try {
    tcp::resolver resolver(s.io);
    const auto results = resolver.resolve(s.options.host, std::to_string(s.options.port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service);
    if (results.empty()) throw std::runtime_error("the address resolves to nothing");
    endpoint = results.begin()->endpoint();
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("cannot listen on {}: {}", where, e.what()));
  }
  // Judged by the resolved address rather than the name given, and before the socket is opened.
  if (!endpoint.address().is_loopback() && s.options.token.empty()) {
    throw std::invalid_argument(fmt::format(
        "--admin {} is not a loopback address: give --admin-token-file FILE with a token", where));
  }
  try {
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    error_code ignored;
    // Leaves the acceptor closed, so that bind() can be tried again.
    s.acceptor.close(ignored);
    throw std::runtime_error(fmt::format("cannot listen on {}: {}", where, e.what()));
  }
  // With port 0 the system chooses the port, so the address is read back from the socket.
  const tcp::endpoint actual = s.acceptor.local_endpoint();
  s.address = hostPort(actual.address().to_string(), actual.port());
  s.rules.hosts = {s.options.host, actual.address().to_string()};
  if (actual.address().is_unspecified()) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') s.rules.hosts.push_back(name);
  }
  s.rules.token = s.options.token;
  s.bound = true;
}

void AdminServer::start() {
  bind();
  Impl& s = *impl_;
  if (s.thread.joinable()) return;
  // Queued before run(), which would return at once if it found no work.
  s.accept();
  s.thread = std::thread([&s] { s.io.run(); });
}

// Must not be called from the I/O thread, which would then join itself. Without a running thread
// it does nothing.
void AdminServer::stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  asio::post(s.io, [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
    // Strong references are collected first, because finish() erases from the list and would upset
    // a loop over it.
    std::vector<std::shared_ptr<Session>> open;
    for (auto& w : s.sessions) {
      if (auto session = w.lock()) open.push_back(std::move(session));
    }
    for (auto& session : open) {
      session->close();
      session->finish();
    }
    s.io.stop();
  });
  s.thread.join();
}

// Empty until bind() has succeeded.
std::string AdminServer::address() const { return impl_->address; }
std::string AdminServer::url() const { return fmt::format("http://{}/", impl_->address); }

}  // namespace vemo::admin
