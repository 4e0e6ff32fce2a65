#include "transport/http/ServerConnection.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "transport/acl/AclCodec.h"
#include "transport/envelope/Envelope.h"
#include "transport/http/Address.h"
#include "transport/http/Beast.h"
#include "transport/multipart/Multipart.h"
#include "vemo/runtime/Platform.h"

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
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// One printable line: controls become spaces, long text is cut.
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(std::min(s.size(), kMaxReason));
  for (const char c : s) {
    if (out.size() >= kMaxReason) {
      out += "...";
      break;
    }
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? ' ' : c;
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lx = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
           const auto ly = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
           return lx == ly;
         });
}

// The path of a request target in path form ("/acc?x") or absolute form
// ("http://host:7788/acc"); nullopt for a target that is neither.
std::optional<std::string_view> targetPath(std::string_view target) {
  if (!target.empty() && target.front() == '/') {
    return target.substr(0, target.find('?'));
  }
  constexpr std::string_view kScheme = "http://";
  if (target.size() > kScheme.size() &&
      equalsIgnoreCase(target.substr(0, kScheme.size()), kScheme)) {
    const auto slash = target.find('/', kScheme.size());
    if (slash == std::string_view::npos) return std::string_view("/");
    const std::string_view path = target.substr(slash);
    return path.substr(0, path.find('?'));
  }
  return std::nullopt;
}

// A request refused for its header alone.
struct Refusal {
  unsigned status;
  std::string reason;
  std::string extraHeaders;
};

}  // namespace

struct ServerConnection::State {
  using Parser = bhttp::request_parser<bhttp::string_body>;

  runtime::Platform& platform;
  ServerLimits limits;
  std::string peer;
  std::function<void(const RequestOutcome&)> onOutcome;
  std::optional<Parser> parser;
  std::string pending;  // received bytes the parser has not taken yet
  bool headerChecked = false;
  std::optional<Refusal> refusal;  // of the request under way
  bool answeredEarly = false;      // its answer went before its body came
  bool closing = false;
  std::uint64_t answered = 0;

  State(runtime::Platform& p, const ServerLimits& l, std::string name,
        std::function<void(const RequestOutcome&)> hook)
      : platform(p), limits(l), peer(std::move(name)), onOutcome(std::move(hook)) {}

  void startParser() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    parser->body_limit(limits.maxBodyBytes);
    parser->eager(true);
    headerChecked = false;
    refusal.reset();
    answeredEarly = false;
  }

  void answer(unsigned status, std::string_view reason, bool keepAlive, std::string& out,
              std::string_view extraHeaders = {}) {
    const std::string line = oneLine(reason);
    const std::string body = line.empty() ? std::string() : line + "\n";
    fmt::format_to(std::back_inserter(out),
                   "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                   "Content-Length: {}\r\nCache-Control: no-cache\r\n{}{}\r\n{}",
                   status, statusPhrase(status), body.size(), extraHeaders,
                   keepAlive ? "" : "Connection: close\r\n", body);
    ++answered;
    if (!keepAlive) closing = true;
    if (onOutcome) onOutcome(RequestOutcome{status, line});
  }

  // A request the parser could not read: the stream cannot be trusted any
  // further, so the connection closes after the answer.
  void answerParseError(const error_code& ec, std::string& out) {
    if (ec == bhttp::error::body_limit) {
      answer(413, fmt::format("request body over the limit of {} bytes", limits.maxBodyBytes),
             false, out);
    } else if (ec == bhttp::error::header_limit) {
      answer(431, fmt::format("request header over the limit of {} bytes", limits.maxHeaderBytes),
             false, out);
    } else {
      answer(400, fmt::format("malformed HTTP request: {}", ec.message()), false, out);
    }
  }

  // What the header alone refuses: another path or another method.
  std::optional<Refusal> checkHeader() const {
    const auto& req = parser->get();
    const auto path = targetPath(req.target());
    if (!path || *path != limits.path) {
      return Refusal{
          404,
          fmt::format("no such path {}: messages are posted to {}", req.target(), limits.path),
          {}};
    }
    if (req.method() != bhttp::verb::post) {
      return Refusal{
          405,
          fmt::format("method {} not allowed: messages are sent with POST", req.method_string()),
          "Allow: POST\r\n"};
    }
    return std::nullopt;
  }

  // Whether the request asks for "100 Continue" before sending its body.
  // Runs once per request when its header is whole. A peer that waits for
  // 100-continue before sending the body is told now: refused, or go on (a
  // body it sends anyway after a refusal is read and dropped).
  void checkHeaderOnce(std::string& out) {
    headerChecked = true;
    refusal = checkHeader();
    if (parser->is_done() || !expectsContinue()) return;
    if (refusal) {
      answer(refusal->status, refusal->reason, parser->get().keep_alive(), out,
             refusal->extraHeaders);
      answeredEarly = true;
    } else {
      out += "HTTP/1.1 100 Continue\r\n\r\n";
    }
  }

  bool expectsContinue() const {
    const auto& req = parser->get();
    const auto it = req.find(bhttp::field::expect);
    return it != req.end() && equalsIgnoreCase(it->value(), "100-continue");
  }

  RequestOutcome handle(const Parser::value_type& req) {
    const auto ct = req.find(bhttp::field::content_type);
    if (ct == req.end()) return {400, "no Content-Type: the body must be multipart/mixed"};
    multipart::MessageParts parts;
    envelope::Envelope env;
    ACLMessage msg;
    try {
      parts = multipart::decodeMessage(ct->value(), req.body());
      env = envelope::parse(parts.envelope);
      if (!env.aclRepresentation.empty() &&
          !equalsIgnoreCase(env.aclRepresentation, acl::kRepresentation)) {
        return {400, fmt::format("acl-representation {} is not supported (only {})",
                                 env.aclRepresentation, acl::kRepresentation)};
      }
      msg = acl::parse(parts.payload);
    } catch (const std::bad_alloc&) {
      return {503, "out of memory"};
    } catch (const std::exception& e) {
      return {400, e.what()};
    }
    std::vector<core::AID> receivers = envelope::deliveryReceivers(env);
    if (receivers.empty()) return {400, "the envelope names no receiver"};
    if (receivers.size() > limits.maxReceivers) {
      return {400, fmt::format("{} receivers: at most {} per message", receivers.size(),
                               limits.maxReceivers)};
    }
    // A sender without address is reached at the envelope's "from".
    if (msg.getSender().getAddressesArray().empty() && env.from &&
        env.from->getName() == msg.getSender().getName()) {
      core::AID sender = msg.getSender();
      for (const auto& a : env.from->getAddressesArray()) sender.addAddresses(a);
      msg.setSender(std::move(sender));
    }
    deliver(std::make_unique<ACLMessage>(std::move(msg)), receivers);
    return {200, {}};
  }

  void deliver(std::unique_ptr<ACLMessage> message, const std::vector<core::AID>& receivers) {
    using runtime::Platform;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const core::AID& r = receivers[i];
      if (!platform.isLocal(r)) {
        platform.failBack(*message, r,
                          fmt::format("unknown platform {}: this is {}", r.getPlatformName(),
                                      platform.getName()));
        continue;
      }
      auto copy =
          i + 1 == receivers.size() ? std::move(message) : std::make_unique<ACLMessage>(*message);
      const std::string_view name = r.getLocalName();
      switch (platform.deliverLocal(name, copy)) {
        case Platform::LocalDelivery::Delivered:
          break;
        case Platform::LocalDelivery::NoSuchAgent:
          platform.failBack(*copy, r, fmt::format("no such agent: {}", name));
          break;
        case Platform::LocalDelivery::QueueFull:
          platform.failBack(*copy, r,
                            fmt::format("queue full: {} has {} messages waiting", name,
                                        platform.options().mailboxLimit));
          break;
      }
    }
  }

  void finish(std::string& out) {
    const auto& req = parser->get();
    const RequestOutcome outcome = handle(req);
    answer(outcome.status, outcome.reason, req.keep_alive(), out);
  }

  void receive(std::string_view bytes, std::string& out) {
    if (closing) return;
    // Input goes to the parser straight from `bytes` unless an unfinished
    // header is waiting for more.
    const bool buffered = !pending.empty();
    if (buffered) pending.append(bytes);
    const std::string_view in = buffered ? std::string_view(pending) : bytes;
    std::size_t used = 0;
    while (!closing && used < in.size()) {
      if (!parser) startParser();
      if (!parser->is_header_done()) {
        // The parser gets a header only once it is whole, so that what it
        // makes of it does not depend on how the bytes were split.
        const std::string_view rest = in.substr(used);
        const auto end = rest.substr(0, limits.maxHeaderBytes + 4).find("\r\n\r\n");
        if (end == std::string_view::npos) {
          if (rest.size() >= limits.maxHeaderBytes + 4) {
            answer(431,
                   fmt::format("request header over the limit of {} bytes", limits.maxHeaderBytes),
                   false, out);
          }
          break;
        }
      }
      error_code ec;
      const std::size_t n = parser->put(asio::buffer(in.data() + used, in.size() - used), ec);
      used += n;
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (n == 0) {
          // A whole header that still wants more (the parser looks a few
          // bytes ahead): start afresh when they come, as the parser's
          // resumed search would begin past this header's end.
          if (!parser->is_header_done()) parser.reset();
          break;
        }
      }
      // The header is judged as soon as it is whole, also when the body
      // that came with it is malformed: the answers then do not depend on
      // whether the body arrived with the header or after it.
      if (parser->is_header_done() && !headerChecked) checkHeaderOnce(out);
      if (ec) {
        answerParseError(ec, out);
        break;
      }
      if (parser->is_done()) {
        // A refused request is answered once it has been read whole, so
        // that the connection can stay open.
        if (!answeredEarly) {
          if (refusal) {
            answer(refusal->status, refusal->reason, parser->get().keep_alive(), out,
                   refusal->extraHeaders);
          } else {
            finish(out);
          }
        }
        parser.reset();
      } else if (n == 0) {
        break;
      }
    }
    if (closing) {
      pending.clear();
    } else if (buffered) {
      pending.erase(0, used);
    } else {
      pending.assign(in.substr(used));
    }
  }
};

ServerConnection::ServerConnection(runtime::Platform& platform, const ServerLimits& limits,
                                   std::string peer,
                                   std::function<void(const RequestOutcome&)> onOutcome)
    : s_(std::make_unique<State>(platform, limits, std::move(peer), std::move(onOutcome))) {}

ServerConnection::~ServerConnection() = default;

void ServerConnection::receive(std::string_view bytes, std::string& out) {
  s_->receive(bytes, out);
}

void ServerConnection::timedOut(std::string& out) {
  if (s_->closing) return;
  s_->answer(408, "the request did not arrive in time", false, out);
}

bool ServerConnection::closing() const noexcept { return s_->closing; }

bool ServerConnection::midRequest() const noexcept {
  return !s_->pending.empty() || (s_->parser && s_->parser->got_some());
}

std::uint64_t ServerConnection::answered() const noexcept { return s_->answered; }

const std::string& ServerConnection::peer() const noexcept { return s_->peer; }

}  // namespace vemo::transport::http
