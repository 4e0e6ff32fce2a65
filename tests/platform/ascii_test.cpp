// The ASCII helpers every layer shares: comparison without case, blanks,
// and outside text made fit for one line.
#include "values/Ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vemo::ascii {
namespace {

TEST(Ascii, ComparesAndSearchesWithoutRegardToTheCaseOfLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal, contains;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true, true},
      {"MULTIPART", "multipart", true, true},
      {"text/XML; charset", "xml", false, true},
      {"abc", "abd", false, false},
      {"ab", "abc", false, false},
      {"", "", true, true},
      // Only A-Z fold: '@' (before 'A') and '[' (after 'Z') stay themselves,
      // as do bytes past ASCII.
      {"@[", "`{", false, false},
      {"\xC3\x84", "\xC3\xA4", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal);
    EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal);
    EXPECT_EQ(containsIgnoreCase(c.a, c.b), c.contains);
  }
}

TEST(Ascii, TrimsSpacesAndTabsOnly) {
  EXPECT_EQ(trimBlanks(" \t mixed \t"), "mixed");
  EXPECT_EQ(trimBlanks("a b"), "a b");
  EXPECT_EQ(trimBlanks(" \t "), "");
  EXPECT_EQ(trimBlanks("\r\nx\n"), "\r\nx\n");
}

TEST(Ascii, OneLineTurnsControlsIntoSpacesAndCutsLongText) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::string_view line;
  };
  const Case cases[] = {
      {"bad\r\nthing\t\x7F!", 20, "bad  thing  !"},
      {"exactly5", 8, "exactly5"},
      {"too long", 3, "too..."},
      {"\x01\x02", 1, " ..."},
      {"", 0, ""},
      {"\xC3\xA4 stays", 10, "\xC3\xA4 stays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(oneLine(c.text, c.max), c.line);
  }
}

}  // namespace
}  // namespace vemo::ascii
