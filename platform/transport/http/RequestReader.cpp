// Cutting the bytes of one connection into HTTP requests (see RequestReader.h).
#include "transport/http/RequestReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vemo::transport::http {
namespace {

// Longest chunk line (size and extensions) taken.
constexpr std::size_t kMaxChunkLine = 4096;
// The storage of a body gathered over several reads is kept for the next
// request up to this size, so that a connection does not keep the largest
// body it ever had.
constexpr std::size_t kKeptBodyStorage = 64 * 1024;

// The characters allowed in an HTTP token: field names, and the names and unquoted values of chunk
// extensions.
bool isTchar(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns -1 for anything else, which is how the caller finds where a chunk size ends.
int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A field value's byte: visible, space, tab, or not ASCII.
bool isFieldByte(char c) noexcept {
  // Without the cast, bytes from 0x80 up would be negative where `char` is signed, and would fail
  // the comparison with 0x20.
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

// Chunk extensions after the size:
//   *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ) BWS
bool validExtensions(std::string_view s) noexcept {
  std::size_t i = 0;
  const auto spaces = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  const auto token = [&] {
    const std::size_t from = i;
    while (i < s.size() && isTchar(s[i])) ++i;
    return i > from;
  };
  // Entered with `i` on the opening quote; on success leaves it just past the closing one.
  const auto quoted = [&] {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '"') {
        ++i;
        return true;
      }
      // Steps onto the escaped byte, so that an escaped quote does not end the string; a backslash
      // with nothing after it is an error.
      if (s[i] == '\\' && ++i == s.size()) return false;
      if (!isFieldByte(s[i])) return false;
    }
    return false;
  };
  for (;;) {
    spaces();
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    spaces();
    // A semicolon must be followed by a name, so "5;" is refused, while "5 " with only trailing
    // space passes.
    if (!token()) return false;
    spaces();
    if (i < s.size() && s[i] == '=') {
      ++i;
      spaces();
      // An equals sign at the very end lands in `token`, which finds nothing and refuses the line.
      if (!(i < s.size() && s[i] == '"' ? quoted() : token())) return false;
    }
  }
}

// A trailer field line: name ":" value.
bool validField(std::string_view line) noexcept {
  // The first colon splits the line, so a value may hold more of them. Space before the colon
  // fails, since a space is no token character, and so does a bare CR or LF in the value.
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), isTchar) &&
         std::all_of(line.begin() + static_cast<std::ptrdiff_t>(colon) + 1, line.end(),
                     isFieldByte);
}

}  // namespace

RequestReader::RequestReader(std::size_t maxHeaderBytes, std::size_t maxBodyBytes)
    : maxHeaderBytes_(maxHeaderBytes), maxBodyBytes_(maxBodyBytes) {}

void RequestReader::append(std::string_view bytes) {
  if (state_ == State::Failed) return;
  // What was read is dropped only now, so that a body viewed in place
  // stays valid until more input comes.
  inPlace_ = false;
  // Erasing the read part moves the unread bytes to the front. `scanned_` counts from the start of
  // the unread part, so it stays right.
  if (pos_ == buf_.size()) {
    buf_.clear();
  } else if (pos_ > 0) {
    buf_.erase(0, pos_);
  }
  pos_ = 0;
  buf_.append(bytes);
}

std::string_view RequestReader::unread() const noexcept {
  return std::string_view(buf_).substr(pos_);
}

void RequestReader::consume(std::size_t n) noexcept { pos_ += n; }

// Callers return its result directly: `close` frees the buffer, and views from `unread` dangle
// afterwards.
RequestReader::Step RequestReader::fail(unsigned status, std::string reason) {
  status_ = status;
  reason_ = std::move(reason);
  close();
  return Step::Failed;
}

// Final: `append` ignores input from here on and `next` answers Failed. `status_` and `reason_`
// keep their values.
void RequestReader::close() noexcept {
  state_ = State::Failed;
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = 0;
}

std::string_view RequestReader::body() const noexcept {
  if (inPlace_) return bodyInPlace_;
  return gathered_;
}

bool RequestReader::hasBody() const noexcept {
  if (!parser_ || !parser_->is_header_done()) return false;
  if (parser_->chunked()) return true;
  const auto length = parser_->content_length();
  return length && *length > 0;
}

bool RequestReader::keepAlive() const { return parser_->keep_alive(); }

// Between requests, unread bytes already count as the start of the next one. A request without a
// body counts until `next` has returned its Request.
bool RequestReader::midRequest() const noexcept {
  if (state_ == State::Failed) return false;
  return state_ != State::Header || pos_ < buf_.size();
}

// Loops until there is something to report. Header from `readChunkLine` or `readTrailer` only
// means "go round again"; the caller sees Header from `readHeader` alone.
RequestReader::Step RequestReader::next() {
  for (;;) {
    switch (state_) {
      case State::Header:
        return readHeader();
      case State::Body:
        if (takeBody(remaining_) == Step::NeedMore) return Step::NeedMore;
        return finishBody();
      case State::ChunkLine:
        if (const Step s = readChunkLine(); s != Step::Header) return s;
        break;
      case State::ChunkData:
        // Request from `takeBody` means here that this chunk's data is complete, not the whole
        // body.
        if (takeBody(remaining_) == Step::NeedMore) return Step::NeedMore;
        state_ = State::ChunkEnd;
        break;
      case State::ChunkEnd: {
        const std::string_view in = unread();
        if (in.size() < 2) return Step::NeedMore;
        if (in.substr(0, 2) != "\r\n") {
          return fail(400, "malformed HTTP request: no line end after a chunk's data");
        }
        consume(2);
        state_ = State::ChunkLine;
        break;
      }
      case State::Trailer:
        if (const Step s = readTrailer(); s != Step::Header) return s;
        break;
      case State::Done:
        return finishBody();
      case State::Failed:
        return Step::Failed;
    }
  }
}

RequestReader::Step RequestReader::readHeader() {
  const std::string_view in = unread();
  // The header, its empty line included, must end within the limit.
  const std::string_view window = in.substr(0, maxHeaderBytes_);
  const auto end = window.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
  if (end == std::string_view::npos) {
    if (in.size() >= maxHeaderBytes_) {
      return fail(431, fmt::format("request header over the limit of {} bytes", maxHeaderBytes_));
    }
    scanned_ = window.size();
    return Step::NeedMore;
  }
  scanned_ = 0;
  inPlace_ = false;
  const std::size_t size = end + 4;
  // The last request's body goes; its storage stays unless it grew large.
  if (gathered_.capacity() > kKeptBodyStorage) {
    std::string().swap(gathered_);
  } else {
    gathered_.clear();
  }
  parser_.emplace(head_);
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(maxHeaderBytes_, std::numeric_limits<std::uint32_t>::max())));
  parser_->body_limit(maxBodyBytes_);
  parser_->eager(false);
  error_code ec;
  // The parser sees the header alone, so what it makes of it depends on
  // nothing but the header's bytes.
  const std::size_t used = parser_->put(asio::buffer(in.data(), size), ec);
  consume(size);
  if (ec == bhttp::error::body_limit) {
    return fail(413, fmt::format("request body over the limit of {} bytes", maxBodyBytes_));
  }
  if (ec == bhttp::error::header_limit) {
    return fail(431, fmt::format("request header over the limit of {} bytes", maxHeaderBytes_));
  }
  if (ec) return fail(400, fmt::format("malformed HTTP request: {}", ec.message()));
  if (used != size || !parser_->is_header_done()) {
    return fail(400, "malformed HTTP request: the header does not end at its empty line");
  }
  if (head_.hasTransferEncoding && !parser_->chunked()) {
    return fail(400, "malformed HTTP request: only the chunked transfer coding is supported");
  }
  bodyBytes_ = 0;
  trailerBytes_ = 0;
  discard_ = false;
  if (parser_->chunked()) {
    state_ = State::ChunkLine;
  } else if (const auto length = parser_->content_length(); length && *length > 0) {
    remaining_ = *length;
    state_ = State::Body;
  } else {
    state_ = State::Done;
  }
  return Step::Header;
}

RequestReader::Step RequestReader::takeBody(std::uint64_t& remaining) {
  const std::string_view in = unread();
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in.size()));
  if (state_ == State::Body && n == remaining && !discard_ && gathered_.empty()) {
    // The whole body has arrived: it is read where it lies.
    bodyInPlace_ = in.substr(0, n);
    inPlace_ = true;
    consume(n);
    remaining = 0;
    return Step::Request;
  }
  if (!discard_) gathered_.append(in.data(), n);
  consume(n);
  remaining -= n;
  return remaining == 0 ? Step::Request : Step::NeedMore;
}

RequestReader::Step RequestReader::finishBody() {
  // Bytes after this request stay in the buffer, and the next call reads them as a new header.
  state_ = State::Header;
  return Step::Request;
}

// Returns Header when it has moved on to the chunk's data or the trailer.
RequestReader::Step RequestReader::readChunkLine() {
  const std::string_view in = unread();
  const auto eol = in.substr(0, kMaxChunkLine).find("\r\n");
  if (eol == std::string_view::npos) {
    if (in.size() >= kMaxChunkLine) {
      return fail(400,
                  fmt::format("malformed HTTP request: a chunk line over {} bytes", kMaxChunkLine));
    }
    return Step::NeedMore;
  }
  const std::string_view line = in.substr(0, eol);
  std::uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size() && hexDigit(line[digits]) >= 0; ++digits) {
    size = size * 16 + static_cast<std::uint64_t>(hexDigit(line[digits]));
    // Checked at each digit, so an oversized number stops early. With 1000 bytes left, "3E9" goes
    // 3, 62, 1001 and fails. `bodyBytes_` never passes the limit, so the subtraction cannot wrap.
    if (size > maxBodyBytes_ - bodyBytes_) {
      return fail(413, fmt::format("request body over the limit of {} bytes", maxBodyBytes_));
    }
  }
  if (digits == 0) return fail(400, "malformed HTTP request: bad chunk size");
  if (!validExtensions(line.substr(digits))) {
    return fail(400, "malformed HTTP request: bad chunk extension");
  }
  consume(eol + 2);
  bodyBytes_ += size;
  if (size == 0) {
    state_ = State::Trailer;
  } else {
    remaining_ = size;
    state_ = State::ChunkData;
  }
  return Step::Header;
}

// Returns Header when it has taken a field line, Request at the empty line.
RequestReader::Step RequestReader::readTrailer() {
  const std::string_view in = unread();
  // One budget for all trailer lines together, line ends and the closing empty line included. With
  // a limit of 100, a first line of 60 bytes leaves 40.
  const std::size_t budget = maxHeaderBytes_ - std::min(trailerBytes_, maxHeaderBytes_);
  const auto eol = in.substr(0, budget).find("\r\n");
  if (eol == std::string_view::npos) {
    if (in.size() >= budget) {
      return fail(431, fmt::format("request trailer over the limit of {} bytes", maxHeaderBytes_));
    }
    return Step::NeedMore;
  }
  const std::string_view line = in.substr(0, eol);
  if (!line.empty() && !validField(line)) {
    return fail(400, "malformed HTTP request: bad trailer field");
  }
  // Trailer fields are checked and then dropped; they are not added to the request.
  consume(eol + 2);
  trailerBytes_ += eol + 2;
  return line.empty() ? finishBody() : Step::Header;
}

}  // namespace vemo::transport::http
