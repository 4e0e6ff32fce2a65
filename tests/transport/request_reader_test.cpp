// The request reader's bodies: the same bytes whether a body arrives whole
// (read where it lies) or over several reads, chunked or not.
#include "transport/http/RequestReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo::transport::http {
namespace {

using Step = RequestReader::Step;

std::string post(std::string_view body) {
  return "POST /acc HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Feeds `input` in reads of `chunk` bytes (0: all at once) and collects the
// body of every whole request, as read right after its Request step.
std::vector<std::string> bodies(const std::string& input, std::size_t chunk) {
  RequestReader reader(8 * 1024, 1 << 20);
  std::vector<std::string> out;
  const std::size_t step = chunk == 0 ? input.size() : chunk;
  for (std::size_t at = 0; at < input.size(); at += step) {
    reader.append(std::string_view(input).substr(at, step));
    for (Step s = reader.next(); s != Step::NeedMore; s = reader.next()) {
      EXPECT_NE(s, Step::Failed) << reader.reason();
      if (s == Step::Failed) return out;
      if (s == Step::Request) out.emplace_back(reader.body());
    }
  }
  return out;
}

TEST(RequestReader, BodiesAreTheSameHoweverTheBytesAreSplit) {
  const std::string first(700, 'a');
  const std::string second = "second body, with \r\n\r\n inside";
  const std::string chunked =
      "POST /acc HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nchunk\r\n3\r\ned!\r\n0\r\n\r\n";
  const std::string input = post(first) + post(second) + chunked + post("") + post("z");
  const std::vector<std::string> expected = {first, second, "chunked!", "", "z"};
  for (const std::size_t chunk : {0u, 1u, 2u, 7u, 64u, 701u, 760u}) {
    EXPECT_EQ(bodies(input, chunk), expected) << "reads of " << chunk << " bytes";
  }
}

TEST(RequestReader, ABodyReadInPlaceStaysValidUntilMoreInputComes) {
  RequestReader reader(8 * 1024, 1 << 20);
  // The header alone first: the body then starts at the buffer's front.
  const std::string request = post("body bytes");
  const std::size_t header = request.size() - 10;
  reader.append(std::string_view(request).substr(0, header));
  ASSERT_EQ(reader.next(), Step::Header);
  ASSERT_EQ(reader.next(), Step::NeedMore);
  reader.append(std::string_view(request).substr(header));
  ASSERT_EQ(reader.next(), Step::Request);
  const std::string_view body = reader.body();
  EXPECT_EQ(reader.next(), Step::NeedMore);
  EXPECT_FALSE(reader.midRequest());
  EXPECT_EQ(body, "body bytes");
  EXPECT_EQ(reader.body(), "body bytes");
}

TEST(RequestReader, ADiscardedBodyIsNotKept) {
  RequestReader reader(8 * 1024, 1 << 20);
  reader.append(post("unwanted"));
  ASSERT_EQ(reader.next(), Step::Header);
  reader.discardBody();
  ASSERT_EQ(reader.next(), Step::Request);
  EXPECT_EQ(reader.body(), "");
}

}  // namespace
}  // namespace vemo::transport::http
