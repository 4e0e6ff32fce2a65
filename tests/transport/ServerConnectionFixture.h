// What the tests of the receiving side's request handling share: requests
// built from messages, the status codes of answers, and a fixture that
// feeds bytes to a ServerConnection (no sockets) whose platform "here" is
// a recording fake: the tests see what the server hands over, not what
// the platform then does with it (tests/runtime/delivery_test.cpp).
//
// Used from the test's thread only.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/Aid.h"
#include "support/RecordingTransportHost.h"
#include "transport/http/RepeatFilter.h"
#include "transport/http/ServerConnection.h"
#include "transport/wire/AclCodec.h"
#include "transport/wire/Envelope.h"
#include "transport/wire/Multipart.h"

namespace vemo::transport::http::serverside {

using core::AID;
using lang::acl::ACLMessage;
using testing::aid;
// The matchers the tests use.
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// From an agent of another platform, "away".
inline ACLMessage inform(const std::string& content) {
  ACLMessage m(ACLMessage::INFORM);
  m.setSender(aid("carol@away"));
  m.addReceiver(aid("bob@here"));
  m.setContent(content);
  return m;
}

inline envelope::Envelope envelopeFor(std::vector<AID> to, const std::string& acl) {
  envelope::Envelope env;
  env.to = std::move(to);
  env.from = aid("carol@away", {"http://a.example/acc"});
  env.aclRepresentation = std::string(acl::kRepresentation);
  env.payloadLength = acl.size();
  return env;
}

inline std::string post(std::string_view target, const std::string& contentType,
                        const std::string& body, std::string_view extraHeaders = {}) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: here:7788\r\nContent-Type: {}\r\n"
      "Content-Length: {}\r\n{}\r\n{}",
      target, contentType, body.size(), extraHeaders, body);
}

inline std::string request(const ACLMessage& m, std::vector<AID> to = {aid("bob@here")},
                           std::string_view target = "/acc", std::string_view extraHeaders = {},
                           std::vector<envelope::ReceivedStamp> stamps = {}) {
  const std::string acl = acl::encode(m);
  auto env = envelopeFor(std::move(to), acl);
  env.received = std::move(stamps);
  const auto body = multipart::encodeMessage(envelope::encode(env), acl);
  return post(target, body.contentType, body.body, extraHeaders);
}

// A request whose envelope's last received stamp is `by` and `id`.
inline std::string stamped(const ACLMessage& m, const std::string& by, const std::string& id) {
  envelope::ReceivedStamp relay{"http://relay.example/acc", "", "", "r-1", ""};
  envelope::ReceivedStamp own{by, "", "20261224T120000000Z", id, ""};
  return request(m, {aid("bob@here")}, "/acc", {}, {relay, own});
}

// The status codes of the answers in `out`, in order.
inline std::vector<int> statuses(const std::string& out) {
  std::vector<int> codes;
  static const std::regex line("HTTP/1\\.1 (\\d{3}) ");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    codes.push_back(std::stoi((*it)[1]));
  }
  return codes;
}

class ServerConnectionTest : public ::testing::Test {
 protected:
  ServerConnection connection(ServerLimits limits = {}) {
    limits.unixSeconds = [] { return std::int64_t{784111777}; };
    return ServerConnection(
        host, limits, "127.0.0.1:5555", [this](const RequestOutcome& o) { outcomes.push_back(o); },
        &repeats);
  }

  // Feeds `bytes` to a fresh connection.
  std::string exchange(const std::string& bytes, ServerLimits limits = {}) {
    auto c = connection(std::move(limits));
    std::string out;
    c.receive(bytes, out);
    return out;
  }

  // The messages handed to the platform that name `receiver` among theirs.
  std::vector<ACLMessage> deliveredTo(const std::string& receiver) const {
    std::vector<ACLMessage> got;
    for (const auto& in : host.inbound()) {
      for (const auto& r : in.receivers) {
        if (r.getName() == receiver) got.push_back(in.message);
      }
    }
    return got;
  }

  testing::RecordingTransportHost host{"here"};
  std::vector<RequestOutcome> outcomes;
  RepeatFilter repeats{4};
};

}  // namespace vemo::transport::http::serverside
