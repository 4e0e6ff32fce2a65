// What the server keeps of a request's header: the request line and the
// few fields it looks at. The parser that fills it checks the whole header
// as a full request parser does (the syntax of every line, the body's
// length and coding, the connection's options); of the other fields it
// keeps nothing, so that a header costs no container of fields and no
// allocation once the strings here have grown to their usual sizes.
//
// Not thread-safe: one connection, one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "transport/http/Beast.h"

namespace vemo::transport::http {

struct RequestHead {
  bhttp::verb method = bhttp::verb::unknown;
  std::string methodText;  // as sent
  std::string target;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // The first Content-Type and Expect fields' values, when there are any.
  bool hasContentType = false;
  std::string contentType;
  bool hasExpect = false;
  std::string expect;
  bool hasTransferEncoding = false;

  void clear() noexcept {
    method = bhttp::verb::unknown;
    methodText.clear();
    target.clear();
    version = 11;
    hasContentType = false;
    contentType.clear();
    hasExpect = false;
    expect.clear();
    hasTransferEncoding = false;
  }
};

// Beast's request parser without the message it would build: every check
// is the parser's own; the callbacks only note what RequestHead keeps.
class RequestHeadParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestHeadParser(RequestHead& head) noexcept : head_(head) { head_.clear(); }

 private:
  using string_view = boost::beast::string_view;

  static void assign(std::string& to, string_view from) { to.assign(from.data(), from.size()); }

  void on_request_impl(bhttp::verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override {
    head_.method = method;
    assign(head_.methodText, methodText);
    assign(head_.target, target);
    head_.version = static_cast<unsigned>(version);
    ec = {};
  }
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field f, string_view, string_view value, error_code& ec) override {
    switch (f) {
      case bhttp::field::content_type:
        if (!std::exchange(head_.hasContentType, true)) assign(head_.contentType, value);
        break;
      case bhttp::field::expect:
        if (!std::exchange(head_.hasExpect, true)) assign(head_.expect, value);
        break;
      case bhttp::field::transfer_encoding:
        head_.hasTransferEncoding = true;
        break;
      default:
        break;
    }
    ec = {};
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  // The reader puts the header alone into the parser, and reads bodies
  // itself: these are not called, and would take nothing if they were.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  RequestHead& head_;
};

}  // namespace vemo::transport::http
