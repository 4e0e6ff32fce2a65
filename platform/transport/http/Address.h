// Addresses the HTTP transport reads and writes: "http://host:port/path"
// URLs, "HOST:PORT" listen addresses, and CIDR networks for the peers that
// may connect.
//
// Value types and free functions; safe to use from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/export.h"

namespace vemo::transport::http {

struct VEMO_EXPORT Url {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 80;
  std::string target;  // path and query; "/" when the URL has none
  std::string text;    // the URL as given

  // "host:port" as it goes in a Host header ("[::1]:7788").
  std::string hostHeader() const;
};

// Reads "http://host[:port][/path]" (scheme case-insensitive). nullopt for
// other schemes, user info, a missing host or a bad port.
VEMO_EXPORT std::optional<Url> parseUrl(std::string_view text);

struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

// Reads "HOST:PORT" or "[IPv6]:PORT"; the port may be 0 (a free one).
// Throws std::invalid_argument.
VEMO_EXPORT HostPort parseHostPort(std::string_view text);

// "host:port", with brackets around an IPv6 literal.
VEMO_EXPORT std::string formatHostPort(std::string_view host, std::uint16_t port);

// A set of IPv4 and IPv6 networks. IPv4 addresses are kept in their
// IPv4-mapped IPv6 form, so an IPv4 peer that reaches an IPv6 socket
// matches its IPv4 network.
class VEMO_EXPORT NetworkList {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // Adds "ADDRESS/PREFIX" or a single "ADDRESS". Throws
  // std::invalid_argument for anything else.
  void add(std::string_view cidr);

  // Whether the address (16 bytes, IPv4 in mapped form) is in one of the
  // networks.
  bool contains(const Bytes& address) const noexcept;
  // The same for an address in text form; false when it is not one.
  bool contains(std::string_view address) const noexcept;

  bool empty() const noexcept { return networks_.empty(); }
  // The networks as given, for messages.
  const std::vector<std::string>& texts() const noexcept { return texts_; }

 private:
  struct Network {
    Bytes base{};
    unsigned prefix = 0;  // of 128 bits
  };
  std::vector<Network> networks_;
  std::vector<std::string> texts_;
};

// An IPv4 address (4 bytes in network order) in its IPv4-mapped IPv6
// form, ::ffff:a.b.c.d.
inline NetworkList::Bytes v4Mapped(std::span<const std::uint8_t, 4> v4) noexcept {
  NetworkList::Bytes bytes{};
  bytes[10] = 0xFF;
  bytes[11] = 0xFF;
  std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
  return bytes;
}

// The text of an IPv4 or IPv6 address as 16 bytes (IPv4 mapped); nullopt
// when it is neither.
VEMO_EXPORT std::optional<NetworkList::Bytes> parseIpAddress(std::string_view text);

}  // namespace vemo::transport::http
