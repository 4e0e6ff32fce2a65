// An Asio address in the 16-byte form NetworkList matches (IPv4 mapped).
//
// Stateless; safe from any thread.
#pragma once

#include <algorithm>

#include "transport/http/Address.h"
#include "transport/http/Beast.h"

namespace vemo::transport::http {

inline NetworkList::Bytes addressBytes(const asio::ip::address& address) {
  NetworkList::Bytes bytes{};
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
  } else {
    const auto v6 = address.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), bytes.begin());
  }
  return bytes;
}

}  // namespace vemo::transport::http
