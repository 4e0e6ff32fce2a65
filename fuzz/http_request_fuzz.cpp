// Feeds arbitrary bytes, as a peer would send them on one connection, to
// the request handling of the server (no sockets). What the server does
// must not depend on how the bytes were split into reads: the input goes in
// whole, in pieces of 1 + size % 13 bytes and byte by byte, and each way
// must give the very same answers (interim "100 Continue" included), hand
// the platform the same messages for the same receivers, fail back the
// same and leave the connection open or closing alike. The platform is a
// recording fake (what a transport may ask of it, nothing more), made
// afresh for each way and input, so no input's result depends on another's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/RecordingTransportHost.h"
#include "transport/http/ServerConnection.h"
#include "transport/wire/AclCodec.h"

namespace {

using vemo::transport::http::ServerConnection;
using vemo::transport::http::ServerLimits;

// What one way of reading made happen, an entry a message: the names of its
// receivers, a failure's reason, then the message in the ACL string form.
using Log = std::vector<std::string>;

std::string entry(const vemo::lang::acl::ACLMessage& m, const std::vector<vemo::core::AID>& to,
                  std::string_view reason = {}) {
  std::string out;
  for (const auto& r : to) out += r.getName() + ' ';
  if (!reason.empty()) out.append(reason).append(" | ");
  out += vemo::transport::acl::encode(m);
  return out;
}

struct Outcome {
  std::string answers;
  bool closing = false;
  Log delivered;
  Log notices;
  bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view input, std::size_t piece) {
  vemo::testing::RecordingTransportHost host("fuzz");
  ServerLimits limits;
  limits.maxHeaderBytes = 1024;
  limits.maxBodyBytes = 16 * 1024;
  limits.maxReceivers = 16;
  limits.unixSeconds = [] { return std::int64_t{1'800'000'000}; };
  ServerConnection connection(host, limits, "fuzz:1");
  Outcome outcome;
  while (!input.empty()) {
    const std::size_t n = std::min(piece, input.size());
    connection.receive(input.substr(0, n), outcome.answers);
    input.remove_prefix(n);
  }
  outcome.closing = connection.closing();
  for (const auto& in : host.inbound())
    outcome.delivered.push_back(entry(in.message, in.receivers));
  for (const auto& f : host.failures()) {
    outcome.notices.push_back(entry(f.failed, f.receivers, f.reason));
  }
  return outcome;
}

void mismatch(const char* what, const Outcome& whole, const Outcome& split, std::size_t piece) {
  std::fprintf(stderr, "%s depend on the reads (whole, then in pieces of %zu):\n", what, piece);
  std::fprintf(stderr, "--- whole: closing=%d, %zu delivered, %zu notices\n%s\n", whole.closing,
               whole.delivered.size(), whole.notices.size(), whole.answers.c_str());
  std::fprintf(stderr, "--- in pieces: closing=%d, %zu delivered, %zu notices\n%s\n", split.closing,
               split.delivered.size(), split.notices.size(), split.answers.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome whole = run(input, input.size() + 1);
  // FUZZ_HTTP_SHOW=1 shows what an input (a file given on the command line) gets.
  if (static const bool show = std::getenv("FUZZ_HTTP_SHOW") != nullptr; show) {
    std::fprintf(stderr, "closing=%d, %zu delivered, %zu notices\n%s\n", whole.closing,
                 whole.delivered.size(), whole.notices.size(), whole.answers.c_str());
  }
  if (!whole.answers.empty() && whole.answers.compare(0, 9, "HTTP/1.1 ") != 0) {
    std::fprintf(stderr, "an answer that is not HTTP/1.1:\n%s\n", whole.answers.c_str());
    std::abort();
  }
  for (const std::size_t piece : {size % 13 + 1, std::size_t{1}}) {
    const Outcome split = run(input, piece);
    if (split.answers != whole.answers) mismatch("the answers", whole, split, piece);
    if (split.closing != whole.closing) mismatch("the connection's fate", whole, split, piece);
    if (split.delivered != whole.delivered) mismatch("the deliveries", whole, split, piece);
    if (split.notices != whole.notices) mismatch("the failure notices", whole, split, piece);
  }
  return 0;
}
