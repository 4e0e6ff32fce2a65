// Addresses of peers and listeners: URLs, host:port, networks (see Address.h).
#include "transport/http/Address.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "values/Ascii.h"

namespace vemo::transport::http {
namespace {

std::optional<std::uint16_t> parsePort(std::string_view s) noexcept {
  // Five digits are enough for 65535, and the cap also keeps the value far from overflowing
  // `value`. Leading zeros count towards it: "00080" is 80, "000080" is refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Requiring `end` at the end of the text refuses trailing characters such as "80x". Port 0
  // passes here; each caller decides whether it makes sense.
  if (ec != std::errc{} || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A host name or address: no white space, controls, or URL delimiters.
bool isHostText(std::string_view s) noexcept {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // refused as if they were controls. Refusing '@' is what keeps user info out of URLs.
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' ||
           c == ']' || c == '"';
  });
}

// Splits "host:port" or "[v6]:port"; the port part may be absent.
bool splitAuthority(std::string_view s, std::string_view& host,
                    std::optional<std::string_view>& port) {
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:7788", `close` is 4, so the host is the three characters "::1" and `rest` is
    // ":7788".
    host = s.substr(1, close - 1);
    const std::string_view rest = s.substr(close + 1);
    if (rest.empty()) {
      port.reset();
    } else if (rest.front() == ':') {
      // "[::1]:" gives a port that is present but empty, which parsePort refuses; only a missing
      // colon means that no port was given.
      port = rest.substr(1);
    } else {
      return false;
    }
    return !host.empty() && parseIpAddress(host).has_value();
  }
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    host = s;
    port.reset();
  } else {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  // The split was at the last colon, so another one left in the host means an IPv6 literal without
  // brackets: "::1" would split into ":" and "1", and is refused as ambiguous. An empty host, as
  // in ":80", fails isHostText.
  return isHostText(host) && host.find(':') == std::string_view::npos;
}

}  // namespace

std::string Url::hostHeader() const { return formatHostPort(host, port); }

std::optional<Url> parseUrl(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  if (text.size() <= kScheme.size() ||
      !ascii::equalsIgnoreCase(text.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(kScheme.size());
  // A query or fragment can follow the host directly, so '?' and '#' end the authority just as '/'
  // does.
  const auto slash = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, slash);
  std::string_view target =
      slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  // A fragment is for the client alone and is not part of an HTTP request target, so it is cut
  // off; `text` still keeps it.
  if (const auto hash = target.find('#'); hash != std::string_view::npos)
    target = target.substr(0, hash);
  // A space or line break in the target would split the HTTP request line it is meant for.
  if (std::any_of(target.begin(), target.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
      })) {
    return std::nullopt;
  }
  std::string_view host;
  std::optional<std::string_view> port;
  if (!splitAuthority(authority, host, port)) return std::nullopt;
  Url url;
  url.host = std::string(host);
  if (port) {
    const auto p = parsePort(*port);
    // Port 0 cannot be connected to, so it is refused here although parseHostPort takes it.
    // Without a port, Url's default of 80 stands.
    if (!p || *p == 0) return std::nullopt;
    url.port = *p;
  }
  if (target.empty()) {
    url.target.push_back('/');
  } else if (target.front() == '?') {
    url.target = fmt::format("/{}", target);
  } else {
    url.target = std::string(target);
  }
  url.text = std::string(text);
  return url;
}

HostPort parseHostPort(std::string_view text) {
  std::string_view host;
  std::optional<std::string_view> port;
  // Unlike in a URL, the port has no default here, so "localhost" alone throws.
  if (!splitAuthority(text, host, port) || !port) {
    throw std::invalid_argument(fmt::format("\"{}\" is not HOST:PORT", text));
  }
  const auto p = parsePort(*port);
  if (!p) throw std::invalid_argument(fmt::format("\"{}\": the port must be 0 to 65535", text));
  return HostPort{std::string(host), *p};
}

std::string formatHostPort(std::string_view host, std::uint16_t port) {
  // A colon in the host can only mean an IPv6 literal, as splitAuthority lets no other host
  // contain one. The brackets let the result be split again.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<NetworkList::Bytes> parseIpAddress(std::string_view text) {
  if (text.empty() || text.size() > 63) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  NetworkList::Bytes out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return v4Mapped(
        std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(&v4.s_addr), 4));
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::copy(std::begin(v6.s6_addr), std::end(v6.s6_addr), out.begin());
    return out;
  }
  return std::nullopt;
}

void NetworkList::add(std::string_view cidr) {
  const auto slash = cidr.find('/');
  const std::string_view addressText = cidr.substr(0, slash);
  const auto address = parseIpAddress(addressText);
  if (!address) {
    throw std::invalid_argument(fmt::format("\"{}\" is not a network (ADDRESS/PREFIX)", cidr));
  }
  const bool isV4 = addressText.find(':') == std::string_view::npos;
  const unsigned maxPrefix = isV4 ? 32 : 128;
  // Without a slash this stays at the maximum, so a single address is a network of one.
  unsigned prefix = maxPrefix;
  if (slash != std::string_view::npos) {
    const std::string_view p = cidr.substr(slash + 1);
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (p.empty() || ec != std::errc{} || end != p.data() + p.size() || prefix > maxPrefix) {
      throw std::invalid_argument(
          fmt::format("\"{}\": the prefix length must be 0 to {}", cidr, maxPrefix));
    }
  }
  Network n;
  n.base = *address;
  n.prefix = isV4 ? prefix + 96 : prefix;
  // Clear the host bits so that matching compares whole bytes.
  for (unsigned bit = n.prefix; bit < 128; ++bit) {
    n.base[bit / 8] = static_cast<std::uint8_t>(n.base[bit / 8] & ~(0x80u >> (bit % 8)));
  }
  // Reached only once the whole text has been checked, so a refused network leaves both lists as
  // they were.
  networks_.push_back(n);
  texts_.emplace_back(cidr);
}

bool NetworkList::contains(const Bytes& address) const noexcept {
  return std::any_of(networks_.begin(), networks_.end(), [&](const Network& n) {
    const unsigned whole = n.prefix / 8;
    if (!std::equal(n.base.begin(), n.base.begin() + whole, address.begin())) return false;
    const unsigned bits = n.prefix % 8;
    // Besides saving work, this keeps prefix 128 from reading address[16], which is past the end.
    if (bits == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - bits));
    return (address[whole] & mask) == n.base[whole];
  });
}

bool NetworkList::contains(std::string_view address) const noexcept {
  try {
    // Parsing copies the text into a string, which may throw; the catch turns that into "not in
    // the list", where leaving a noexcept function would end the program.
    const auto bytes = parseIpAddress(address);
    return bytes && contains(*bytes);
  } catch (...) {
    return false;
  }
}

}  // namespace vemo::transport::http
