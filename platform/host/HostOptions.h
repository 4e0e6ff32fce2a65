// The host program's command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vemo::host {

struct HostOptions {
  std::optional<std::string> platformName;
  std::optional<unsigned> threads;
  std::optional<double> runForSeconds;
  std::vector<std::string> agents;     // --agent "NAME CLASS [ARG...]"
  std::vector<std::string> configs;    // --config FILE
  std::vector<std::string> libraries;  // --load PATH
  std::uint32_t mailboxLimit = 100000;
  // Transport between hosts.
  std::optional<std::string> listen;                 // HOST:PORT
  std::optional<std::string> publicUrl;              // URL other hosts use
  std::vector<std::string> allow;                    // networks that may connect
  std::optional<std::size_t> maxConnectionsPerPeer;  // incoming, from one address
  std::optional<double> deliveryTimeoutSeconds;      // hold messages to hosts not up yet
  std::optional<unsigned> maxReceivers;              // of one incoming message
  bool noTransport = false;
};

// What parsing asks of the host: run with these options, or exit at once
// with this status (after --help, --version or a usage error, whose
// message has been written).
using ParseResult = std::variant<HostOptions, int>;

ParseResult parseCommandLine(int argc, const char* const* argv);

}  // namespace vemo::host
