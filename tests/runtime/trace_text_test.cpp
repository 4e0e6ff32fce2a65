// Escaping of outside text in trace lines: ordinary text unchanged, control
// characters and invalid UTF-8 visible, so one event is one line.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "runtime/TraceText.h"

namespace vemo::runtime::detail {
namespace {

std::string escaped(std::string_view text) {
  std::string out;
  appendTraceText(out, text);
  return out;
}

TEST(TraceText, OrdinaryTextStaysAsItIs) {
  for (const std::string_view text :
       {std::string_view(""), std::string_view("a1 >>[a2]=41"), std::string_view("back\\slash \\n"),
        std::string_view("~!@#$%^&*()_+{}|:\"<>?`-=[];',./"),
        std::string_view("caf\xc3\xa9 \xe2\x82\xac"),
        std::string_view("\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf")}) {
    EXPECT_FALSE(needsTraceEscape(text)) << text;
    EXPECT_EQ(escaped(text), text);
  }
}

TEST(TraceText, ControlCharactersAndInvalidUtf8BecomeVisibleEscapes) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"x\nStarting agent: evil", "x\\nStarting agent: evil"},
      {"a\r\tb", "a\\r\\tb"},
      {std::string_view("nul\0!", 5), "nul\\x00!"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"\xff\xfe", "\\xff\\xfe"},                    // never valid
      {"\xc3", "\\xc3"},                             // cut short at the end
      {"\xc3(", "\\xc3("},                           // a lead without continuation
      {"\x80", "\\x80"},                             // a lone continuation
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong, three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"ok\xc3\xa9\xff", "ok\xc3\xa9\\xff"},         // valid kept, invalid escaped
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(needsTraceEscape(c.in)) << c.out;
    EXPECT_EQ(escaped(c.in), c.out);
    EXPECT_EQ(escaped(c.in).find('\n'), std::string::npos);
  }
}

// Long text is checked several bytes at a time: a byte of any value, at any
// place in or after those blocks, is still found.
TEST(TraceText, EachByteIsJudgedWhereverItStandsInLongText) {
  for (int value = 0; value < 256; ++value) {
    const auto c = static_cast<char>(value);
    const bool plain = value >= 0x20 && value < 0x7F;  // alone, a byte >= 0x80 is no UTF-8
    for (std::size_t at = 0; at < 21; ++at) {
      std::string text(21, 'x');
      text[at] = c;
      EXPECT_EQ(needsTraceEscape(text), !plain) << "byte " << value << " at " << at;
    }
  }
}

}  // namespace
}  // namespace vemo::runtime::detail
