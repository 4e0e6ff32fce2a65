// Socket errors in the words failure notices and diagnostics use.
//
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "transport/http/Beast.h"

namespace vemo::transport::http {

inline std::string describe(const error_code& ec) {
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::timed_out) return "timed out";
  if (ec == asio::error::host_unreachable) return "host unreachable";
  if (ec == asio::error::network_unreachable) return "network unreachable";
  if (ec == asio::error::connection_reset) return "connection reset by the peer";
  if (ec == asio::error::eof || ec == asio::error::broken_pipe ||
      ec == bhttp::error::end_of_stream) {
    return "connection closed by the peer";
  }
  return ec.message();
}

}  // namespace vemo::transport::http
