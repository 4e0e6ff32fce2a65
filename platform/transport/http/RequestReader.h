// Cuts the bytes that arrive on one connection into HTTP requests: a header,
// parsed once it is whole, and a body framed by Content-Length or by the
// chunked coding. Every decision is taken on a complete unit (a whole
// header, a whole chunk line, the two bytes that end a chunk's data, a whole
// trailer line) and every limit is checked against a fixed length of input,
// never against how many bytes happen to have arrived, so the requests and
// the errors it finds do not depend on how the bytes were split into reads.
//
// Not thread-safe: one connection, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/http/Beast.h"
#include "transport/http/RequestHead.h"

namespace vemo::transport::http {

class RequestReader {
 public:
  // What `next` found.
  enum class Step : std::uint8_t {
    NeedMore,  // everything given so far is taken; more input is needed
    Header,    // a request's header is whole: see `head()`, `hasBody()`
    Request,   // that request's body is whole too: see `body()`
    Failed,    // the input is malformed or over a limit: see `status()`, `reason()`
  };

  RequestReader(std::size_t maxHeaderBytes, std::size_t maxBodyBytes);

  // Takes more bytes from the peer.
  void append(std::string_view bytes);
  // Reads on in what has been appended. After Header, the next call reads
  // the body; after Request, the next request; after Failed, nothing more.
  Step next();

  // The request under way's header (valid from Header until the next
  // request).
  const RequestHead& head() const noexcept { return head_; }
  // Its body, once Request: a view that stays valid until the next
  // `append` or `next` (a body that arrived whole is not copied).
  std::string_view body() const noexcept;
  // Whether the request under way announced a body (Content-Length above
  // zero, or chunked).
  bool hasBody() const noexcept;
  bool keepAlive() const;
  // Reads the body of the request under way without keeping it.
  void discardBody() noexcept { discard_ = true; }

  // The answer to give for Failed, and why.
  unsigned status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }

  // Whether part of a request has arrived but not all of it.
  bool midRequest() const noexcept;
  // Drops what is buffered and stops reading.
  void close() noexcept;

 private:
  enum class State : std::uint8_t {
    Header,
    Body,
    ChunkLine,
    ChunkData,
    ChunkEnd,
    Trailer,
    Done,
    Failed
  };

  std::string_view unread() const noexcept;
  void consume(std::size_t n) noexcept;
  Step fail(unsigned status, std::string reason);
  Step readHeader();
  Step readChunkLine();
  Step readTrailer();
  Step takeBody(std::uint64_t& remaining);
  Step finishBody();

  std::size_t maxHeaderBytes_;
  std::size_t maxBodyBytes_;
  State state_ = State::Header;
  std::string buf_;
  std::size_t pos_ = 0;      // start of the unread part of buf_
  std::size_t scanned_ = 0;  // bytes of the unread part searched for a header's end
  RequestHead head_;
  std::optional<RequestHeadParser> parser_;
  // The body of the request under way where it lies whole in buf_; else
  // it is gathered in `gathered_`.
  std::string_view bodyInPlace_;
  std::string gathered_;
  bool inPlace_ = false;
  std::uint64_t remaining_ = 0;   // body or chunk bytes still to come
  std::uint64_t bodyBytes_ = 0;   // body bytes of this request so far
  std::size_t trailerBytes_ = 0;  // trailer bytes of this request so far
  bool discard_ = false;
  unsigned status_ = 0;
  std::string reason_;
};

}  // namespace vemo::transport::http
