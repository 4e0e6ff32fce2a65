// The multipart/mixed body: parsing, writing, round trips and boundaries.
#include "transport/wire/Multipart.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vemo::transport::multipart {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;

// Puts a carriage return before each line feed without looking at what precedes it, so the input
// must have bare line feeds: "\r\n" would become "\r\r\n".
std::string crlf(std::string_view lf) {
  std::string out;
  for (const char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The body of the sample POST in the transport notes, as written there.
constexpr std::string_view kSampleBody = R"(This is not part of the MIME multipart encoded message.
--251D738450A171593A1583EB
Content-Type: application/xml

<?xml version="1.0"?>
<envelope><params index="1">
  <to><agent-identifier><name>bob@pb</name><addresses><url>http://b.example:7788/acc</url></addresses></agent-identifier></to>
</params></envelope>
--251D738450A171593A1583EB
Content-Type: application/text

(inform :sender ... )
--251D738450A171593A1583EB--
)";

TEST(MultipartParse, SampleFromTheTransportNotesWithCrlfAndWithLf) {
  for (const std::string& body : {crlf(kSampleBody), std::string(kSampleBody)}) {
    // The boundary is passed without the two dashes that begin a delimiter line. The parts point
    // into body, which refers to an element of the loop's list and so lives until the loop ends.
    const auto parts = parseBody(body, "251D738450A171593A1583EB");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].contentType, "application/xml");
    EXPECT_THAT(parts[0].body, ::testing::StartsWith("<?xml version=\"1.0\"?>"));
    // The line end before a delimiter belongs to the delimiter, so the body stops right after the
    // last tag in both the CRLF and the LF form.
    EXPECT_THAT(parts[0].body, ::testing::EndsWith("</params></envelope>"));
    EXPECT_EQ(parts[1].contentType, "application/text");
    EXPECT_EQ(parts[1].body, "(inform :sender ... )");
    // Content-Type is taken out into its own field and is not repeated among the headers.
    EXPECT_TRUE(parts[1].headers.empty());
  }
  // The parts are views into the body: it stays.
  const std::string body = crlf(kSampleBody);
  const MessageParts m =
      decodeMessage("multipart/mixed ; boundary=\"251D738450A171593A1583EB\"", body);
  EXPECT_EQ(m.payload, "(inform :sender ... )");
}

TEST(MultipartEncode, ExactBodyWithCrlf) {
  // A part is its content type, its body and its other headers. An empty type writes no
  // Content-Type line. The body "x\r\n" keeps its line end and the delimiter adds another, which
  // is why two stand before "--B0--" below.
  const std::vector<Part> parts = {{"application/xml; charset=UTF-8", "<e/>", {}},
                                   {"", "x\r\n", {{"Content-Transfer-Encoding", "8bit"}}}};
  EXPECT_EQ(encodeBody("B0", parts),
            "This is not part of the MIME multipart encoded message.\r\n"
            "--B0\r\nContent-Type: application/xml; charset=UTF-8\r\n\r\n<e/>\r\n"
            "--B0\r\nContent-Transfer-Encoding: 8bit\r\n\r\nx\r\n\r\n"
            "--B0--\r\n");
}

TEST(MultipartRoundTrip, BodiesPassThroughByteForByte) {
  // These bodies start or end with line ends, hold lines of dashes that resemble delimiters, or
  // contain NUL bytes, for which the s suffix is needed: without it the string would end at the
  // first NUL.
  const std::vector<Part> parts = {
      {"application/xml; charset=UTF-8", "", {}},
      {"application/text", "\r\n\r\nstarts and ends with line ends\r\n\n", {}},
      {"a/b", "-- \r\n--\r\n\r\n--\n", {}},
      {"", "\0\xFF binary \r \n \0"s, {{"X-Extra", "v"}, {"Content-ID", "<1>"}}},
  };
  // The parts are passed in because a boundary that occurs in one of them is unusable: encodeBody
  // throws on it.
  const std::string boundary = makeBoundary(parts);
  EXPECT_EQ(parseBody(encodeBody(boundary, parts), boundary), parts);
}

TEST(MultipartParse, OnlyWholeDelimiterLinesCount) {
  // In turn: "x --B" does not start its line, "--Bx" goes on after the boundary, "--B-" has one
  // dash where closing takes two, and " -B" lacks the dashes. All stay in the body, and just the
  // CRLF before the final "--B--" is dropped.
  const auto parts = parseBody("--B\r\n\r\nx --B\r\n--Bx\r\n--B-\r\n -B\r\n\r\n--B--", "B");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].body, "x --B\r\n--Bx\r\n--B-\r\n -B\r\n");
}

// The delimiter search looks at blocks of 32 places at a time and at the
// last few bytes one by one: a delimiter line, or a near miss, at every
// offset around those blocks is found, or passed over, the same.
TEST(MultipartParse, DelimitersAtEveryOffset) {
  // 32 characters, the length makeBoundary gives, so that a delimiter with its dashes is 34 bytes
  // and longer than one block. The pad runs to 71, which moves it across more than two whole
  // blocks.
  const std::string boundary = "0123456789ABCDEF0123456789ABCDEF";
  for (std::size_t pad = 0; pad < 72; ++pad) {
    // The filler is a dash or an F, the first byte of a delimiter and the last of this boundary,
    // so the padding itself looks like the edge of a match.
    const std::string text(pad, pad % 2 == 0 ? '-' : 'F');
    // A part whose text ends in pad bytes, then near misses: the delimiter
    // without its line feed, without its last byte, and with a byte after.
    const std::string body = "--" + boundary + "\r\n\r\n" + text + " --" + boundary + "\r\n--" +
                             boundary.substr(0, 31) + "\r\n--" + boundary + "x\r\n--" + boundary +
                             "\r\n\r\n" + text + "\n--" + boundary + "--";
    const auto parts = parseBody(body, boundary);
    ASSERT_EQ(parts.size(), 2u) << pad;
    EXPECT_EQ(parts[0].body, text + " --" + boundary + "\r\n--" + boundary.substr(0, 31) +
                                 "\r\n--" + boundary + "x")
        << pad;
    // This part ends at a bare line feed while the first ended at CRLF; either goes with the
    // delimiter and not with the text.
    EXPECT_EQ(parts[1].body, text) << pad;
    // Cut short of its closing delimiter, the body is refused.
    EXPECT_THROW(parseBody(body.substr(0, body.size() - 3), boundary), ParseError) << pad;
  }
}

TEST(MultipartEncode, RefusesUnusableBoundariesAndHeaders) {
  const std::vector<Part> parts = {{"text/plain", "has ABC inside", {}}};
  // In turn: empty, found inside the part's body, containing a line break, ending in a space, and
  // containing a quote, which would end the quoted value in the Content-Type early.
  for (const char* b : {"", "ABC", "bad\r\nboundary", "trailing ", "quote\""}) {
    EXPECT_THROW(encodeBody(b, parts), std::invalid_argument) << "boundary '" << b << "'";
  }
  EXPECT_THROW(encodeBody(std::string(71, 'a'), parts), std::invalid_argument);
  EXPECT_NO_THROW(encodeBody(std::string(70, 'a'), parts));
  // A line break in a type or a header value would start a header line of its own in the output,
  // so it is refused, not escaped. The same goes for a space in a header name.
  EXPECT_THROW(encodeBody("B", {{"text/plain\r\nX-Injected: 1", "", {}}}), std::invalid_argument);
  EXPECT_THROW(encodeBody("B", {{"", "", {{"X-A", "v\nX-B: w"}}}}), std::invalid_argument);
  EXPECT_THROW(encodeBody("B", {{"", "", {{"Bad Name", "v"}}}}), std::invalid_argument);
}

TEST(MultipartBoundary, RandomHexThatDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string b = makeBoundary();
    EXPECT_EQ(b.size(), 32u);
    EXPECT_EQ(b.find_first_not_of("0123456789ABCDEF"), std::string::npos) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(MultipartBoundary, FromContentType) {
  struct Case {
    const char* contentType;
    std::optional<std::string> boundary;
  };
  // Type and parameter names are matched without regard to case, a quoted value may hold spaces
  // and semicolons, and a backslash in it is removed, so q\"d gives q"d. Empty parameters are
  // skipped. In "junk boundary=abc" the name is not "boundary", so nothing is found. Unusable
  // input gives nullopt and no exception.
  const Case cases[] = {
      {"multipart/mixed ; boundary=\"251D738450A171593A1583EB\"", "251D738450A171593A1583EB"},
      {"multipart/mixed; boundary=abc", "abc"},
      {"Multipart/Mixed;BOUNDARY=abc", "abc"},
      {"  multipart/mixed  ;  boundary = \"a b;c\"  ", "a b;c"},
      {"multipart/mixed; charset=x; boundary=\"q\\\"d\"; other=1", "q\"d"},
      {"multipart/mixed;; boundary=z;", "z"},
      {"multipart/mixed", std::nullopt},
      {"multipart/mixed; charset=utf-8", std::nullopt},
      {"multipart/related; boundary=abc", std::nullopt},
      {"text/plain; boundary=abc", std::nullopt},
      {"multipart/mixed; boundary=", std::nullopt},
      {"multipart/mixed; boundary=\"\"", std::nullopt},
      {"multipart/mixed; boundary=\"unterminated", std::nullopt},
      {"multipart/mixed; junk boundary=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boundaryFromContentType(c.contentType), c.boundary) << c.contentType;
  }
}

// The Content-Type as this platform writes it is read by a shortcut; every
// other form goes to the general reader, and where the shortcut gives a
// boundary the general reader gives the same.
TEST(MultipartBoundary, OwnFormReadAsTheGeneralReaderReadsIt) {
  const std::string own = encodeMessage("<e/>", "(inform)").contentType;
  struct Case {
    std::string contentType;
    bool own;  // the shortcut takes it
  };
  const std::string longest(kMaxBoundary, 'B');
  // The shortcut wants the exact text up to the opening quote, 1 to kMaxBoundary plain bytes, and
  // the closing quote as the very last byte. False does not mean invalid: "Multipart/Mixed" is
  // refused here but accepted by the general reader.
  const Case cases[] = {
      {own, true},
      {"multipart/mixed ; boundary=\"x\"", true},
      {"multipart/mixed ; boundary=\"a b;c=d\"", true},
      {"multipart/mixed ; boundary=\"" + longest + "\"", true},
      {"multipart/mixed ; boundary=\"" + longest + "B\"", false},
      {"multipart/mixed ; boundary=\"\"", false},
      {"multipart/mixed ; boundary=\"q\\\"d\"", false},
      {"multipart/mixed ; boundary=\"a\"b\"", false},
      {"multipart/mixed ; boundary=\"a\r\nb\"", false},
      {"multipart/mixed ; boundary=\"unterminated", false},
      {"multipart/mixed ; boundary=\"x\" ", false},
      {"multipart/mixed; boundary=\"x\"", false},
      {"Multipart/Mixed ; boundary=\"x\"", false},
      {"multipart/related ; boundary=\"x\"", false},
  };
  for (const auto& c : cases) {
    const auto shortcut = ownBoundary(c.contentType);
    EXPECT_EQ(shortcut.has_value(), c.own) << c.contentType;
    if (shortcut) {
      EXPECT_EQ(std::optional<std::string>(std::string(*shortcut)),
                boundaryFromContentType(c.contentType))
          << c.contentType;
    }
  }
}

TEST(MultipartParse, LenientForms) {
  // The first part uses bare line feeds, odd case, blanks around the type and a folded header,
  // whose line break and indent shrink to one space: "a b". The second delimiter has trailing
  // blanks. Text after "--B--" does not stop it from closing, and the part behind it is ignored.
  const std::string body =
      "preamble line\n--B\nCONTENT-type:  application/xml  \nX-Folded: a\n\t b\n\n<e/>\n"
      "--B   \r\ncontent-type:text/plain\r\n\r\nline1\nline2\r\n"
      "--B--  epilogue\r\n--B\r\nContent-Type: ignored\r\n\r\nignored";
  const auto parts = parseBody(body, "B");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].contentType, "application/xml");
  EXPECT_EQ(parts[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"X-Folded", "a b"}}));
  EXPECT_EQ(parts[0].body, "<e/>");
  EXPECT_EQ(parts[1].contentType, "text/plain");
  EXPECT_EQ(parts[1].body, "line1\nline2");
}

TEST(MultipartParse, PartsWithoutHeadersOrBody) {
  const auto parts =
      parseBody("--B\r\n\r\nbody only\r\n--B\r\nContent-Type: x\r\n--B\r\n--B--", "B");
  // The second part has a header but no blank line before the next delimiter, and the third has
  // nothing at all. Both still count as parts with empty bodies.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (Part{"", "body only", {}}));
  EXPECT_EQ(parts[1], (Part{"x", "", {}}));
  EXPECT_EQ(parts[2], (Part{"", "", {}}));
}

TEST(MultipartParse, MalformedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string boundary;
    const char* reason;
  };
  // "x--B" is not at the start of a line, so that body has just its closing delimiter and fails
  // with "no parts". "(inform :x" does contain a colon, but the name before it has a space in it.
  const Case cases[] = {
      {"NoDelimiter", "just text", "B", "no delimiter line"},
      {"DelimiterNotAtLineStart", "x--B\r\n\r\na\r\n--B--", "B", "no parts"},
      {"OnlyClosing", "preamble\r\n--B--\r\n", "B", "no parts"},
      {"MissingClosing", "--B\r\n\r\nbody\r\n--B\r\n\r\nmore", "B", "missing closing"},
      {"ClosingOfOtherBoundary", "--B\r\n\r\nbody\r\n--C--", "B", "missing closing"},
      {"HeaderWithoutColon", "--B\r\nno colon here\r\n\r\nx\r\n--B--", "B",
       "malformed part header"},
      {"HeaderNameWithSpace", "--B\r\n(inform :x\r\n\r\nx\r\n--B--", "B", "malformed part header"},
      {"ContinuationFirst", "--B\r\n folded\r\n\r\nx\r\n--B--", "B", "continuation"},
      {"EmptyBoundary", "--\r\n\r\nx\r\n----", "", "boundary of 0 bytes"},
      {"HugeBoundary", "x", std::string(kMaxBoundary + 1, 'b'), "unusable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Caught by hand and not with EXPECT_THROW, because the text of the error is checked too.
    // ADD_FAILURE lets the remaining cases run if nothing is thrown.
    try {
      parseBody(c.body, c.boundary);
      ADD_FAILURE() << "parsed";
    } catch (const ParseError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
      EXPECT_THAT(e.what(), ::testing::StartsWith("multipart: "));
    }
  }
}

TEST(MultipartMessage, EncodeThenDecode) {
  const std::string xml = "<?xml version=\"1.0\"?><envelope/>";
  const std::string acl = "(inform :content #3\"\r\n-)";
  const MessageBody out = encodeMessage(xml, acl);
  // The boundary is not known beforehand, so it is read back from the header, as a receiver has to
  // do.
  const auto boundary = boundaryFromContentType(out.contentType);
  ASSERT_TRUE(boundary.has_value());
  EXPECT_THAT(out.contentType, ::testing::StartsWith("multipart/mixed"));
  EXPECT_THAT(out.body, HasSubstr("Content-Type: application/xml; charset=UTF-8\r\n"));
  EXPECT_THAT(out.body, HasSubstr("Content-Type: application/text; charset=UTF-8\r\n"));
  EXPECT_THAT(out.body, ::testing::EndsWith("--" + *boundary + "--\r\n"));
  const MessageParts in = decodeMessage(out.contentType, out.body);
  EXPECT_EQ(in.envelope, xml);
  EXPECT_EQ(in.payload, acl);
}

TEST(MultipartMessage, DecodeChecksTypesLeniently) {
  const auto body = [](const char* envelopeType) {
    return fmt::format(
        "--B\r\nContent-Type: {}\r\n\r\n<e/>\r\n--B\r\nContent-Type: whatever\r\n\r\n"
        "(inform)\r\n--B--\r\n",
        envelopeType);
  };
  // The envelope's type needs "xml" somewhere in it, in upper or lower case, or may be missing
  // altogether. The payload's type, "whatever" here, is not judged.
  for (const char* ok : {"application/xml", "text/XML; charset=utf-8", ""}) {
    // The envelope is a view into the temporary that body(ok) returns. It is compared within the
    // same expression, before that temporary is gone; keeping the result for later lines would
    // leave it dangling.
    EXPECT_EQ(decodeMessage("multipart/mixed; boundary=B", body(ok)).envelope, "<e/>") << ok;
  }
  EXPECT_THROW(decodeMessage("multipart/mixed; boundary=B", body("text/plain")), ParseError);
  // Bare line feeds, as ever.
  const MessageParts lf = decodeMessage(
      "multipart/mixed; boundary=B",
      "--B\nContent-Type: application/xml\n\n<e/>\n--B\nContent-Type: x\n\n(inform)\n--B--\n");
  EXPECT_EQ(lf.envelope, "<e/>");
  EXPECT_EQ(lf.payload, "(inform)");
  EXPECT_THROW(decodeMessage("multipart/mixed; boundary=B",
                             "--B\nContent-Type: text/plain\n\n<e/>\n--B\n\n(inform)\n--B--\n"),
               ParseError);
  EXPECT_THROW(decodeMessage("application/xml", body("application/xml")), ParseError);
  EXPECT_THROW(decodeMessage("multipart/mixed", body("application/xml")), ParseError);
  // One part is well formed as multipart but has no payload, so decoding it as a message fails.
  EXPECT_THROW(decodeMessage("multipart/mixed; boundary=B", "--B\r\n\r\n<e/>\r\n--B--"),
               ParseError);
}

// The envelope's type is judged as folded lines joined by spaces, and every
// part must be well formed, the ones after the second too, whichever way
// its header is read.
TEST(MultipartMessage, DecodeJudgesFoldedTypesAndReadsEveryPart) {
  const auto body = [](std::string_view envelopeHeaders, std::string_view third) {
    return fmt::format(
        "--B\r\n{}\r\n\r\n<e/>\r\n--B\r\nContent-Type: x\r\n\r\n(inform)\r\n{}--B--\r\n",
        envelopeHeaders, third);
  };
  struct Case {
    std::string envelopeHeaders;
    std::string third;
    bool taken;
  };
  // Folding decides several of these: "text/plain" continued by "; variant=xml" contains xml and
  // is taken. Of two Content-Type lines the first counts. A third part is not used, yet a line
  // without a colon in it refuses the whole body.
  const Case cases[] = {
      {"Content-Type: text/plain\r\n ; variant=xml", "", true},
      {"Content-Type:\r\n application/xml", "", true},
      {"Content-Type:\r\n text/plain", "", false},
      {"Content-Type:", "", true},
      {"X-Other: xml\r\nContent-Type: text/plain", "", false},
      {"Content-Type: text/plain\r\nContent-Type: application/xml", "", false},
      {"Content-Type: application/xml", "--B\r\nno colon here\r\n\r\nx\r\n", false},
      {"Content-Type: application/xml", "--B\r\nX-Third: y\r\n\r\nx\r\n", true},
      {"Content-Type: text/plain", "", false},
      {"Content-Type: \t application/XML \t", "", true},
      {"Content-Type: application/xml\r\n\tcontinued", "", true},
      {"Content-Type: text/plain\r\n\tcontinued xml", "", true},
      {"Content-Type: application/xml\r", "", true},
      // The lines this platform writes, read by a shortcut, and near misses
      // that go the general way.
      {"Content-Type: application/xml; charset=UTF-8", "", true},
      {"Content-Type: application/text; charset=UTF-8", "", false},
      {"Content-Type: application/text; charset=UTF-8\r\n\tcontinued xml", "", true},
      {"Content-Type: application/xml; charset=UTF-8\r\nX-Other: 1", "", true},
      {"Content-Type: application/xml; charset=UTF-8", "--B\r\nno colon here\r\n\r\nx\r\n", false},
  };
  for (const auto& c : cases) {
    // Kept in a variable because the parts point into it and are read in the statements after the
    // decoding.
    const std::string b = body(c.envelopeHeaders, c.third);
    if (c.taken) {
      const MessageParts parts = decodeMessage("multipart/mixed; boundary=B", b);
      EXPECT_EQ(parts.envelope, "<e/>") << c.envelopeHeaders;
      EXPECT_EQ(parts.payload, "(inform)") << c.envelopeHeaders;
    } else {
      EXPECT_THROW(decodeMessage("multipart/mixed; boundary=B", b), ParseError)
          << c.envelopeHeaders << " / " << c.third;
    }
  }
  try {
    decodeMessage("multipart/mixed; boundary=B", body("Content-Type:\r\n text/plain", ""));
    FAIL() << "taken";
  } catch (const ParseError& e) {
    // The first line of the header is empty, and the fold adds one space before the next, hence
    // the blank in front of text/plain in the reason.
    EXPECT_THAT(e.what(), HasSubstr("first part is ' text/plain'"));
  }
}

}  // namespace
}  // namespace vemo::transport::multipart
