// The request reader: the header fields the server looks at, the framings
// it refuses, and the bodies, the same bytes whether a body arrives whole
// (read where it lies) or over several reads, chunked or not.
#include "transport/http/RequestReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo::transport::http {
namespace {

using Step = RequestReader::Step;

// The length is the body's byte count, so a body may hold blank lines or be empty: post("")
// announces 0.
std::string post(std::string_view body) {
  return "POST /acc HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Feeds `input` in reads of `chunk` bytes (0: all at once) and collects the
// body of every whole request, as read right after its Request step.
std::vector<std::string> bodies(const std::string& input, std::size_t chunk) {
  RequestReader reader(8 * 1024, 1 << 20);
  std::vector<std::string> out;
  // With empty input and chunk 0 the step is 0, but the loop below then never runs, so it cannot
  // spin.
  const std::size_t step = chunk == 0 ? input.size() : chunk;
  for (std::size_t at = 0; at < input.size(); at += step) {
    reader.append(std::string_view(input).substr(at, step));
    // One read can complete several requests or none, so the reader is drained until it asks for
    // more; Header steps pass without being recorded.
    for (Step s = reader.next(); s != Step::NeedMore; s = reader.next()) {
      EXPECT_NE(s, Step::Failed) << reader.reason();
      // EXPECT_NE does not end the function and Failed is not NeedMore, so without this return the
      // loop could keep running after a failure.
      if (s == Step::Failed) return out;
      // Copied into a string at once, because the reader's view of the body holds only until more
      // input is appended.
      if (s == Step::Request) out.emplace_back(reader.body());
    }
  }
  return out;
}

// The first step of a reader given `bytes` whole.
Step firstStep(RequestReader& reader, std::string_view bytes) {
  reader.append(bytes);
  return reader.next();
}

TEST(RequestReader, KeepsTheRequestLineAndTheFirstOfTheFieldsLookedAt) {
  RequestReader reader(8 * 1024, 1 << 20);
  // The two Content-Type fields differ in letter case and value: the first one wins whatever its
  // case, and the blanks around its value are trimmed. X-Other is passed over.
  ASSERT_EQ(firstStep(reader,
                      "POST http://h:1/acc?q HTTP/1.0\r\nX-Other: 1\r\n"
                      "content-type:  multipart/mixed; boundary=B \r\n"
                      "Content-Type: text/plain\r\nExpect: 100-continue\r\n"
                      "Expect: other\r\nContent-Length: 2\r\n\r\nab"),
            Step::Header);
  const RequestHead& head = reader.head();
  EXPECT_EQ(head.method, bhttp::verb::post);
  EXPECT_EQ(head.methodText, "POST");
  EXPECT_EQ(head.target, "http://h:1/acc?q");
  // The version is major times ten plus minor, so HTTP/1.0 gives 10 and HTTP/1.1 gives 11.
  EXPECT_EQ(head.version, 10u);
  EXPECT_TRUE(head.hasContentType);
  EXPECT_EQ(head.contentType, "multipart/mixed; boundary=B");
  EXPECT_TRUE(head.hasExpect);
  EXPECT_EQ(head.expect, "100-continue");
  EXPECT_FALSE(head.hasTransferEncoding);
  // HTTP/1.0 closes the connection unless a field asks otherwise, and none does here.
  EXPECT_FALSE(reader.keepAlive());
  // Both body bytes came in the same append as the header, so the request completes without
  // further input.
  ASSERT_EQ(reader.next(), Step::Request);
  EXPECT_EQ(reader.body(), "ab");

  // The next request's header starts from nothing: an unknown method as
  // sent, a folded value joined, no fields left over.
  reader.append("P2OST /acc HTTP/1.1\r\nContent-Type: multipart/mixed;\r\n boundary=C\r\n\r\n");
  ASSERT_EQ(reader.next(), Step::Header);
  EXPECT_EQ(reader.head().method, bhttp::verb::unknown);
  EXPECT_EQ(reader.head().methodText, "P2OST");
  EXPECT_EQ(reader.head().version, 11u);
  EXPECT_EQ(reader.head().contentType, "multipart/mixed; boundary=C");
  EXPECT_FALSE(reader.head().hasExpect);
  EXPECT_TRUE(reader.keepAlive());
  // With neither a length nor a chunked coding, the request has no body.
  EXPECT_FALSE(reader.hasBody());
}

TEST(RequestReader, RefusesAmbiguousFramingAndMalformedHeaders) {
  struct Case {
    const char* name;
    std::string header;  // after the request line
    bool refused;
  };
  const Case cases[] = {
      {"length then chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", true},
      {"chunked then length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", true},
      {"two lengths", "Content-Length: 3\r\nContent-Length: 4\r\n", true},
      {"one length twice", "Content-Length: 3\r\nContent-Length: 3\r\n", false},
      {"a list of one length", "Content-Length: 3, 3\r\n", false},
      {"a list of two lengths", "Content-Length: 3, 4\r\n", true},
      {"a signed length", "Content-Length: +3\r\n", true},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", true},
      {"another coding", "Transfer-Encoding: gzip\r\n", true},
      {"a bare line feed", "Content-Length: 3\nX: y\r\n", true},
      {"a bare carriage return", "X: a\rb\r\nContent-Length: 3\r\n", true},
      {"a space before the colon", "Content-Length : 3\r\n", true},
      {"no name", ": 3\r\nContent-Length: 3\r\n", true},
      {"a folded length", "Content-Length: 3\r\n 4\r\n", true},
      {"plain", "Content-Length: 3\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader reader(8 * 1024, 1 << 20);
    // Each header ends its own last line, so the added line break makes the blank line that closes
    // it. The three bytes "abc" fit the accepted cases, whose length is 3.
    const Step s = firstStep(reader, "POST /acc HTTP/1.1\r\n" + c.header + "\r\nabc");
    // A refusal has to come at the first step, in place of Header, so that a caller never gets to
    // act on a header with doubtful framing.
    EXPECT_EQ(s, c.refused ? Step::Failed : Step::Header);
    if (s == Step::Failed) {
      EXPECT_EQ(reader.status(), 400u);
    }
  }
}

TEST(RequestReader, BodiesAreTheSameHoweverTheBytesAreSplit) {
  const std::string first(700, 'a');
  // The blank line inside this body shows that its end is found by counting bytes, not by
  // searching for a separator.
  const std::string second = "second body, with \r\n\r\n inside";
  const std::string chunked =
      "POST /acc HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nchunk\r\n3\r\ned!\r\n0\r\n\r\n";
  // The requests follow each other without a gap, so bytes left over after one are the start of
  // the next.
  const std::string input = post(first) + post(second) + chunked + post("") + post("z");
  const std::vector<std::string> expected = {first, second, "chunked!", "", "z"};
  // The first request is 52 header bytes plus 700 body bytes, 752 in all. Reads of 701 end inside
  // its body, reads of 760 take 8 bytes of the second request along, and reads of 1 split every
  // line break.
  for (const std::size_t chunk : {0u, 1u, 2u, 7u, 64u, 701u, 760u}) {
    EXPECT_EQ(bodies(input, chunk), expected) << "reads of " << chunk << " bytes";
  }
}

TEST(RequestReader, ABodyReadInPlaceStaysValidUntilMoreInputComes) {
  RequestReader reader(8 * 1024, 1 << 20);
  // The header alone first: the body then starts at the buffer's front.
  const std::string request = post("body bytes");
  // "body bytes" is 10 bytes long, so this is the offset where the body starts.
  const std::size_t header = request.size() - 10;
  reader.append(std::string_view(request).substr(0, header));
  ASSERT_EQ(reader.next(), Step::Header);
  ASSERT_EQ(reader.next(), Step::NeedMore);
  reader.append(std::string_view(request).substr(header));
  ASSERT_EQ(reader.next(), Step::Request);
  const std::string_view body = reader.body();
  // Asking for another step without new input must leave the view taken above intact; both it and
  // a fresh body() call are compared below.
  EXPECT_EQ(reader.next(), Step::NeedMore);
  EXPECT_FALSE(reader.midRequest());
  EXPECT_EQ(body, "body bytes");
  EXPECT_EQ(reader.body(), "body bytes");
}

TEST(RequestReader, ADiscardedBodyIsNotKept) {
  RequestReader reader(8 * 1024, 1 << 20);
  reader.append(post("unwanted"));
  ASSERT_EQ(reader.next(), Step::Header);
  // Called between Header and Request, when the body's bytes are already in the reader. The
  // request still completes, but with an empty body.
  reader.discardBody();
  ASSERT_EQ(reader.next(), Step::Request);
  EXPECT_EQ(reader.body(), "");
}

}  // namespace
}  // namespace vemo::transport::http
