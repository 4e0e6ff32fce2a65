// An Asio address in the 16-byte form NetworkList matches (IPv4 mapped).
//
// Stateless; safe from any thread.
#pragma once

#include <algorithm>

#include "transport/http/Address.h"
#include "transport/http/Beast.h"

namespace vemo::transport::http {

inline NetworkList::Bytes addressBytes(const asio::ip::address& address) {
  if (address.is_v4()) return v4Mapped(address.to_v4().to_bytes());
  NetworkList::Bytes bytes{};
  const auto v6 = address.to_v6().to_bytes();
  std::copy(v6.begin(), v6.end(), bytes.begin());
  return bytes;
}

}  // namespace vemo::transport::http
