// The multipart/mixed body of a message between hosts (see Multipart.h).
#include "transport/wire/Multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "values/Ascii.h"

namespace vemo::transport::multipart {
namespace {

constexpr std::string_view kPreamble = "This is not part of the MIME multipart encoded message.";
constexpr std::size_t kMaxSentBoundary = 70;

[[noreturn]] void fail(const std::string& reason) { throw ParseError(reason); }

using ascii::containsIgnoreCase;
using ascii::equalsIgnoreCase;
using ascii::isBlank;
using ascii::trimBlanks;

// A header-name character (an HTTP token character).
bool isTokenChar(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Characters MIME allows in a boundary (a space only inside it).
bool isBoundaryChar(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool hasLineBreak(std::string_view s) noexcept {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

bool occursIn(std::string_view boundary, const std::vector<Part>& parts) noexcept {
  return std::any_of(parts.begin(), parts.end(), [&](const Part& p) {
    if (p.body.find(boundary) != std::string::npos) return true;
    if (p.contentType.find(boundary) != std::string::npos) return true;
    return std::any_of(p.headers.begin(), p.headers.end(), [&](const auto& h) {
      return h.first.find(boundary) != std::string::npos ||
             h.second.find(boundary) != std::string::npos;
    });
  });
}

struct Delimiter {
  std::size_t at;    // first byte of "--boundary"
  std::size_t next;  // first byte after the delimiter line
  bool closing;
};

// The next delimiter line at or after `from`: "--boundary" at the start of
// a line, then either "--" (closing) or optional padding and a line end.
std::optional<Delimiter> nextDelimiter(std::string_view body, std::string_view delim,
                                       std::size_t from) noexcept {
  std::size_t at = from;
  while (true) {
    const std::size_t hit = body.find(delim, at);
    if (hit == std::string_view::npos) return std::nullopt;
    at = hit + 1;
    if (hit != 0 && body[hit - 1] != '\n') continue;
    std::size_t p = hit + delim.size();
    if (body.substr(p, 2) == "--") return Delimiter{hit, p + 2, true};
    while (p < body.size() && isBlank(body[p])) ++p;
    if (p < body.size() && body[p] == '\n') return Delimiter{hit, p + 1, false};
    if (body.substr(p, 2) == "\r\n") return Delimiter{hit, p + 2, false};
  }
}

// One part: header lines, an empty line, then the body.
Part parsePart(std::string_view content) {
  Part part;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t nl = content.find('\n', pos);
    const std::size_t next = nl == std::string_view::npos ? content.size() : nl + 1;
    std::string_view line = content.substr(pos, next - pos);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = next;
    if (line.empty()) {
      part.body = std::string(content.substr(pos));
      break;
    }
    if (isBlank(line.front())) {
      if (headers.empty()) fail("part header continuation line without a header");
      headers.back().second += ' ';
      headers.back().second += trimBlanks(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view name =
        colon == std::string_view::npos ? std::string_view{} : trimBlanks(line.substr(0, colon));
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      fail(fmt::format("malformed part header line '{}'", line.substr(0, 80)));
    }
    headers.emplace_back(name, trimBlanks(line.substr(colon + 1)));
  }
  bool haveType = false;
  for (auto& h : headers) {
    if (!haveType && equalsIgnoreCase(h.first, "content-type")) {
      part.contentType = std::move(h.second);
      haveType = true;
    } else {
      part.headers.push_back(std::move(h));
    }
  }
  return part;
}

}  // namespace

ParseError::ParseError(const std::string& reason) : std::runtime_error("multipart: " + reason) {}

std::string makeBoundary() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  const std::uint64_t hi = rng();
  const std::uint64_t lo = rng();
  return fmt::format("{:016X}{:016X}", hi, lo);
}

std::string makeBoundary(const std::vector<Part>& parts) {
  while (true) {
    std::string b = makeBoundary();
    if (!occursIn(b, parts)) return b;
  }
}

std::string encodeBody(std::string_view boundary, const std::vector<Part>& parts) {
  if (boundary.empty() || boundary.size() > kMaxSentBoundary ||
      !std::all_of(boundary.begin(), boundary.end(), isBoundaryChar) || boundary.back() == ' ') {
    throw std::invalid_argument(fmt::format("unusable multipart boundary '{}'", boundary));
  }
  if (occursIn(boundary, parts)) {
    throw std::invalid_argument(fmt::format("boundary '{}' occurs in a part", boundary));
  }
  std::string out;
  out += kPreamble;
  out += "\r\n";
  for (const auto& part : parts) {
    fmt::format_to(std::back_inserter(out), "--{}\r\n", boundary);
    if (hasLineBreak(part.contentType)) {
      throw std::invalid_argument("part content type holds a line break");
    }
    if (!part.contentType.empty()) {
      fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\n", part.contentType);
    }
    for (const auto& [name, value] : part.headers) {
      if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar) ||
          hasLineBreak(value)) {
        throw std::invalid_argument(fmt::format("unusable part header '{}'", name));
      }
      fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
    }
    out += "\r\n";
    out += part.body;
    out += "\r\n";
  }
  fmt::format_to(std::back_inserter(out), "--{}--\r\n", boundary);
  return out;
}

bool isMixed(std::string_view contentType) noexcept {
  const std::string_view type = contentType.substr(0, contentType.find(';'));
  const std::size_t slash = type.find('/');
  return slash != std::string_view::npos &&
         equalsIgnoreCase(trimBlanks(type.substr(0, slash)), "multipart") &&
         equalsIgnoreCase(trimBlanks(type.substr(slash + 1)), "mixed");
}

std::optional<std::string> boundaryFromContentType(std::string_view ct) {
  const std::size_t semi = ct.find(';');
  if (!isMixed(ct) || semi == std::string_view::npos) return std::nullopt;

  std::size_t pos = semi;
  auto skipSpace = [&] {
    while (pos < ct.size() && isBlank(ct[pos])) ++pos;
  };
  while (pos < ct.size()) {
    if (ct[pos] != ';') return std::nullopt;
    ++pos;
    skipSpace();
    const std::size_t nameStart = pos;
    while (pos < ct.size() && ct[pos] != '=' && ct[pos] != ';' && !isBlank(ct[pos])) ++pos;
    const std::string_view name = ct.substr(nameStart, pos - nameStart);
    skipSpace();
    if (pos >= ct.size() || ct[pos] != '=') {
      if (!name.empty()) return std::nullopt;
      continue;  // an empty parameter, as in "a;;b" or a trailing ';'
    }
    ++pos;
    skipSpace();
    std::string value;
    if (pos < ct.size() && ct[pos] == '"') {
      ++pos;
      while (pos < ct.size() && ct[pos] != '"') {
        if (ct[pos] == '\\' && pos + 1 < ct.size()) ++pos;
        value += ct[pos++];
      }
      if (pos >= ct.size()) return std::nullopt;
      ++pos;
    } else {
      const std::size_t valueStart = pos;
      while (pos < ct.size() && ct[pos] != ';' && !isBlank(ct[pos])) ++pos;
      value = ct.substr(valueStart, pos - valueStart);
    }
    skipSpace();
    if (equalsIgnoreCase(name, "boundary")) {
      if (value.empty() || value.size() > kMaxBoundary || hasLineBreak(value)) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::vector<Part> parseBody(std::string_view body, std::string_view boundary) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) {
    fail(fmt::format("boundary of {} bytes is unusable", boundary.size()));
  }
  const std::string delim = fmt::format("--{}", boundary);
  auto current = nextDelimiter(body, delim, 0);
  if (!current) fail("no delimiter line for the boundary");
  if (current->closing) fail("body holds no parts");

  std::vector<Part> parts;
  while (true) {
    const std::size_t start = current->next;
    const auto following = nextDelimiter(body, delim, start);
    if (!following) fail("missing closing delimiter");
    // The line end before the delimiter belongs to the delimiter.
    std::string_view content;
    if (following->at > start) {
      std::size_t end = following->at - 1;
      if (end > start && body[end - 1] == '\r') --end;
      content = body.substr(start, end - start);
    }
    parts.push_back(parsePart(content));
    if (following->closing) return parts;
    current = following;
  }
}

MessageBody encodeMessage(std::string_view envelopeXml, std::string_view aclText) {
  const std::vector<Part> parts = {
      {std::string(kEnvelopeContentType), std::string(envelopeXml), {}},
      {std::string(kAclContentType), std::string(aclText), {}},
  };
  const std::string boundary = makeBoundary(parts);
  return {fmt::format("multipart/mixed ; boundary=\"{}\"", boundary), encodeBody(boundary, parts)};
}

MessageParts decodeMessage(std::string_view contentType, std::string_view body) {
  const auto boundary = boundaryFromContentType(contentType);
  if (!boundary) {
    fail(fmt::format("Content-Type '{}' is not multipart/mixed with a boundary",
                     contentType.substr(0, 120)));
  }
  std::vector<Part> parts = parseBody(body, *boundary);
  if (parts.size() < 2) {
    fail(fmt::format("expected an envelope part and a payload part, found {} part(s)",
                     parts.size()));
  }
  if (!parts[0].contentType.empty() && !containsIgnoreCase(parts[0].contentType, "xml")) {
    fail(fmt::format("first part is '{}', not an XML envelope", parts[0].contentType));
  }
  return {std::move(parts[0].body), std::move(parts[1].body)};
}

}  // namespace vemo::transport::multipart
