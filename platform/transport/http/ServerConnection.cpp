// The receiving side of one HTTP connection (see ServerConnection.h).
#include "transport/http/ServerConnection.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>

#include "runtime/TransportHost.h"
#include "transport/http/Beast.h"
#include "transport/http/RepeatFilter.h"
#include "transport/http/RequestReader.h"
#include "transport/wire/Message.h"
#include "transport/wire/Multipart.h"
#include "values/Ascii.h"

namespace vemo::transport::http {
namespace {

using lang::acl::ACLMessage;

// Longest reason written into an answer.
constexpr std::size_t kMaxReason = 300;

std::string_view statusPhrase(unsigned status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// The path of a request target in path form ("/acc?x") or absolute form
// ("http://host:7788/acc"); nullopt for a target that is neither.
std::optional<std::string_view> targetPath(std::string_view target) {
  if (!target.empty() && target.front() == '/') {
    return target.substr(0, target.find('?'));
  }
  constexpr std::string_view kScheme = "http://";
  if (target.size() > kScheme.size() &&
      ascii::equalsIgnoreCase(target.substr(0, kScheme.size()), kScheme)) {
    const auto slash = target.find('/', kScheme.size());
    if (slash == std::string_view::npos) return std::string_view("/");
    const std::string_view path = target.substr(slash);
    return path.substr(0, path.find('?'));
  }
  return std::nullopt;
}

// An answer's status line and header fields, up to its body.
void appendHead(std::string& out, unsigned status, std::string_view date, std::size_t bodySize,
                std::string_view extraHeaders, std::string_view connection) {
  fmt::format_to(std::back_inserter(out),
                 "HTTP/1.1 {} {}\r\nDate: {}\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                 "Content-Length: {}\r\nCache-Control: no-cache\r\n{}{}\r\n",
                 status, statusPhrase(status), date, bodySize, extraHeaders, connection);
}

// A request refused for its header alone.
struct Refusal {
  unsigned status;
  std::string reason;
  std::string extraHeaders;
};

}  // namespace

std::string httpDate(std::int64_t unixSeconds) {
  constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
      tm.tm_mon > 11) {
    return "Thu, 01 Jan 1970 00:00:00 GMT";
  }
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[static_cast<std::size_t>(tm.tm_wday)], tm.tm_mday,
                     kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

struct ServerConnection::State {
  runtime::TransportHost& platform;
  ServerLimits limits;
  std::string peer;
  std::function<void(const RequestOutcome&)> onOutcome;
  RepeatFilter* repeats;
  bool repeat = false;  // the request being answered carried a message taken before
  RequestReader reader;
  std::optional<Refusal> refusal;  // of the request under way
  bool head = false;               // the request under way is a HEAD
  bool closing = false;
  std::uint64_t answered = 0;
  std::int64_t dateSecond = std::numeric_limits<std::int64_t>::min();
  std::string date;  // the Date header's value for dateSecond
  // The answer nearly every request gets (200 to HTTP/1.1, kept alive),
  // built once per second of its Date instead of once per request.
  std::string ok;
  // Messages taken from the requests read, not yet handed to the platform.
  struct Taken {
    std::unique_ptr<ACLMessage> message;
    std::vector<core::AID> receivers;
  };
  std::vector<Taken> taken;
  // The request under way's message, its storage kept for the next.
  wire::DecodedMessage decoded;

  State(runtime::TransportHost& p, const ServerLimits& l, std::string name,
        std::function<void(const RequestOutcome&)> hook, RepeatFilter* filter)
      : platform(p),
        limits(l),
        peer(std::move(name)),
        onOutcome(std::move(hook)),
        repeats(filter),
        reader(limits.maxHeaderBytes, limits.maxBodyBytes) {}

  const std::string& currentDate() {
    const std::int64_t now = limits.unixSeconds ? limits.unixSeconds() : std::time(nullptr);
    if (now != dateSecond) {
      dateSecond = now;
      date = httpDate(now);
      ok.clear();
      appendHead(ok, 200, date, 0, {}, {});
    }
    return date;
  }

  // Writes the one final answer to the request under way. Once an answer
  // has closed the connection, nothing more is answered.
  void answer(unsigned status, std::string_view reason, bool keepAlive, std::string& out,
              std::string_view extraHeaders = {}) {
    if (closing) return;
    const std::string line = ascii::oneLine(reason, kMaxReason);
    // An HTTP/1.0 peer closes unless told that the connection stays.
    const std::string_view connection = !keepAlive                    ? "Connection: close\r\n"
                                        : reader.head().version == 10 ? "Connection: keep-alive\r\n"
                                                                      : "";
    if (status == 200 && line.empty() && connection.empty() && extraHeaders.empty()) {
      currentDate();
      out += ok;
    } else {
      const std::string body = line.empty() ? std::string() : line + "\n";
      appendHead(out, status, currentDate(), body.size(), extraHeaders, connection);
      // An answer to HEAD has the header of the answer to POST, not its body.
      if (!head) out += body;
    }
    ++answered;
    if (!keepAlive) {
      closing = true;
      reader.close();
    }
    if (onOutcome) onOutcome(RequestOutcome{status, line, std::exchange(repeat, false)});
  }

  // What the header alone refuses: another path, method or media type.
  std::optional<Refusal> checkHeader() {
    const RequestHead& req = reader.head();
    const auto path = targetPath(req.target);
    if (!path || *path != limits.path) {
      return Refusal{
          404,
          fmt::format("no such path {}: messages are posted to {}", req.target, limits.path),
          {}};
    }
    if (req.method != bhttp::verb::post) {
      return Refusal{
          405, fmt::format("method {} not allowed: messages are sent with POST", req.methodText),
          "Allow: POST\r\n"};
    }
    if (!req.hasContentType) {
      return Refusal{415, "no Content-Type: the body must be multipart/mixed", {}};
    }
    if (!multipart::isMixed(req.contentType)) {
      return Refusal{415,
                     fmt::format("Content-Type {} is not supported: the body must be "
                                 "multipart/mixed",
                                 req.contentType),
                     {}};
    }
    return std::nullopt;
  }

  // Whether the peer waits for "100 Continue" before it sends the body. An
  // HTTP/1.0 peer cannot know the interim answer, so its Expect is ignored.
  bool expectsContinue() {
    const RequestHead& req = reader.head();
    return req.version == 11 && reader.hasBody() && req.hasExpect &&
           ascii::equalsIgnoreCase(req.expect, "100-continue");
  }

  // A header is whole. A peer that waits for 100-continue hears now whether
  // to go on. A refusal it hears now closes the connection: whether it then
  // sends the body anyway is unknown, so where its next request would start
  // is unknown too. Everything here depends on the header alone.
  void onHeader(std::string& out) {
    head = reader.head().method == bhttp::verb::head;
    refusal = checkHeader();
    if (refusal) reader.discardBody();
    if (!expectsContinue()) return;
    if (refusal) {
      answer(refusal->status, refusal->reason, false, out, refusal->extraHeaders);
    } else {
      out += "HTTP/1.1 100 Continue\r\n\r\n";
    }
  }

  // The request is whole: refused ones are answered now that they are read,
  // so that the connection can stay open.
  void onRequest(std::string& out) {
    const bool keepAlive = reader.keepAlive();
    if (refusal) {
      answer(refusal->status, refusal->reason, keepAlive, out, refusal->extraHeaders);
    } else {
      const RequestOutcome outcome = handle(reader.head());
      repeat = outcome.repeat;
      answer(outcome.status, outcome.reason, keepAlive, out);
    }
    refusal.reset();
    head = false;
  }

  RequestOutcome handle(const RequestHead& req) {
    try {
      wire::decodeMessage(req.contentType, reader.body(), decoded);
    } catch (const std::bad_alloc&) {
      return {503, "out of memory"};
    } catch (const std::exception& e) {
      return {400, e.what()};
    }
    // This platform's agents, ams among them, send to each other without
    // the network: a message from the network in their name is forged.
    const auto& env = decoded.envelope;
    const core::AID* from = env.from ? &*env.from : nullptr;
    for (const core::AID* claimed : {&decoded.message->getSender(), from}) {
      if (claimed && !claimed->getName().empty() && platform.isLocal(*claimed)) {
        return {400, fmt::format("sender {} is of this platform: messages from the network "
                                 "cannot come from it",
                                 claimed->getName())};
      }
    }
    const auto& receivers = decoded.receivers;
    if (receivers.size() > limits.maxReceivers) {
      return {400, fmt::format("{} receivers: at most {} per message", receivers.size(),
                               limits.maxReceivers)};
    }
    if (!platform.acceptsInbound()) return {503, "platform stopping"};
    const auto& stamps = decoded.envelope.received;
    if (repeats != nullptr && !stamps.empty() && !stamps.back().id.empty() &&
        !repeats->firstTime(stamps.back().by, stamps.back().id)) {
      return {200, {}, true};
    }
    taken.push_back({std::move(decoded.message), std::move(decoded.receivers)});
    return {200, {}};
  }

  // Hands the messages taken to the platform, back to back: the receiving
  // agents' threads are woken about once per batch, not once per message.
  // The answers go out only after this (receive's caller writes them).
  void deliverTaken() {
    std::vector<Taken> batch;
    batch.swap(taken);
    for (auto& [message, receivers] : batch) {
      platform.deliverInbound(std::move(message), std::move(receivers));
    }
    batch.clear();
    if (taken.empty()) taken.swap(batch);  // keeps the storage
  }

  void receive(std::string_view bytes, std::string& out, bool deliverNow) {
    if (closing) return;
    reader.append(bytes);
    try {
      readRequests(out);
    } catch (...) {
      deliverTaken();  // what was taken is not lost with the error
      throw;
    }
    if (deliverNow) deliverTaken();
  }

  void readRequests(std::string& out) {
    while (!closing) {
      switch (reader.next()) {
        case RequestReader::Step::NeedMore:
          return;
        case RequestReader::Step::Header:
          onHeader(out);
          break;
        case RequestReader::Step::Request:
          onRequest(out);
          break;
        case RequestReader::Step::Failed:
          // The stream cannot be trusted any further: the connection closes.
          answer(reader.status(), reader.reason(), false, out);
          return;
      }
    }
  }
};

ServerConnection::ServerConnection(runtime::TransportHost& platform, const ServerLimits& limits,
                                   std::string peer,
                                   std::function<void(const RequestOutcome&)> onOutcome,
                                   RepeatFilter* repeats)
    : s_(std::make_unique<State>(platform, limits, std::move(peer), std::move(onOutcome),
                                 repeats)) {}

ServerConnection::~ServerConnection() = default;

void ServerConnection::receive(std::string_view bytes, std::string& out, bool deliverNow) {
  s_->receive(bytes, out, deliverNow);
}

bool ServerConnection::hasTaken() const noexcept { return !s_->taken.empty(); }

void ServerConnection::deliverTaken() { s_->deliverTaken(); }

void ServerConnection::timedOut(std::string& out) {
  s_->answer(408, "the request did not arrive in time", false, out);
}

bool ServerConnection::closing() const noexcept { return s_->closing; }

bool ServerConnection::midRequest() const noexcept { return s_->reader.midRequest(); }

std::uint64_t ServerConnection::answered() const noexcept { return s_->answered; }

const std::string& ServerConnection::peer() const noexcept { return s_->peer; }

}  // namespace vemo::transport::http
