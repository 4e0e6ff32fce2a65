// Start-up properties and the 32-bit decimal reader they use: what is
// accepted, what is refused, and that a refusal names the offending text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vemo/util/BasicProperties.h"
#include "vemo/util/Integer.h"

namespace vemo::util {
namespace {

using ::testing::HasSubstr;

// Checks how key=value entries are stored, changed and read back as text, booleans and 32-bit
// integers, and how the decimal helpers parse, print and increment. Most tests walk a table whose
// rows pair an input with the expected value, or with nullopt where a std::invalid_argument is
// due. Refusals run through invalidArgumentMessage, and the message it returns is searched for the
// offending text in quotes.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// The message of the std::invalid_argument that `f` throws; fails the test
// when it throws nothing or something else.
template <class F>
std::string invalidArgumentMessage(F&& f) {
  // ADD_FAILURE records the failure and carries on, where FAIL would not compile in a function
  // that returns a string. The empty string returned after a failure then also fails the caller's
  // HasSubstr check for a quoted text.
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (...) {
    ADD_FAILURE() << "threw something other than std::invalid_argument";
    return {};
  }
  ADD_FAILURE() << "did not throw";
  return {};
}

// The quotes make the later searches strict: a bare "-" or "1" could turn up anywhere in a
// message, while the quoted form shows that the input itself was cited.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

TEST(BasicProperties, ReadsKeyValueEntriesAndTheLaterDuplicateWins) {
  // An entry is split at its first '=', so "b=x=y=" gives the key "b" and the value "x=y=". The
  // five entries hold "a" twice and so count as four.
  const BasicProperties p({"a=1", "url=http://h/x?q=1&r=2", "a=2", "empty=", "b=x=y="});
  EXPECT_EQ(p.size(), 4u);
  EXPECT_EQ(p.getProperty("a"), "2");
  EXPECT_EQ(p.getProperty("url"), "http://h/x?q=1&r=2");
  EXPECT_EQ(p.getProperty("b"), "x=y=");
  // Fatal on failure, because the next line dereferences the optional that find returns.
  ASSERT_TRUE(p.containsKey("empty"));
  EXPECT_EQ(*p.find("empty"), "");
  EXPECT_FALSE(p.find("missing").has_value());
  // Keys are compared with case, unlike the values that getBooleanProperty reads.
  EXPECT_FALSE(p.containsKey("A"));
  EXPECT_EQ(p.getProperty("missing", "fallback"), "fallback");
}

TEST(BasicProperties, SetPropertyReplacesAnExistingKey) {
  BasicProperties p({"k=old"});
  p.setProperty("k", "new");
  p.setProperty("other", "v");
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p.getProperty("k"), "new");
  EXPECT_EQ(p.getProperty("other"), "v");
}

TEST(BasicProperties, SetsOfTheSameEntriesShareThemAndChangeApart) {
  const std::vector<std::string> entries = {"ring=1000", "block=5000"};
  BasicProperties a(entries);
  BasicProperties b(entries);
  EXPECT_TRUE(a.sharesEntriesWith(b));
  // One differing value, 500 against 5000, is enough for a set not to share.
  EXPECT_FALSE(a.sharesEntriesWith(BasicProperties({"ring=1000", "block=500"})));

  // A change to one shows in that one only, hiding the shared entry.
  a.setProperty("block", "300");
  a.setProperty("@successor", "a2@p");
  b.setProperty("@successor", "a3@p");
  EXPECT_EQ(a.getIntProperty("block", 0), 300);
  EXPECT_EQ(b.getIntProperty("block", 0), 5000);
  EXPECT_EQ(a.getProperty("@successor"), "a2@p");
  EXPECT_EQ(b.getProperty("@successor"), "a3@p");
  EXPECT_EQ(a.size(), 3u);  // ring, block (once), @successor
  EXPECT_EQ(b.size(), 3u);
  // A third set built from the same entries still reads 5000, so the earlier change to 300 went to
  // a's own data and not into the shared entries.
  EXPECT_EQ(BasicProperties(entries).getIntProperty("block", 0), 5000);

  // Copies read the same until either is changed.
  BasicProperties copy = a;
  // Here the replaced key is one that a had set itself, not one from the shared entries, so a copy
  // must not write through to a's own data either.
  copy.setProperty("@successor", "a9@p");
  EXPECT_EQ(a.getProperty("@successor"), "a2@p");
  EXPECT_EQ(copy.getProperty("@successor"), "a9@p");
  EXPECT_EQ(copy.getIntProperty("block", 0), 300);
  BasicProperties moved = std::move(copy);
  EXPECT_EQ(moved.getProperty("@successor"), "a9@p");
  // Assigning to a moved-from set has to make it fully usable again, including the entries from
  // the constructor such as "ring".
  copy = moved;
  EXPECT_EQ(copy.getProperty("ring"), "1000");
  // The reference makes this a self-assignment without the plain copy = copy that compilers may
  // warn about.
  const BasicProperties& same = copy;
  copy = same;  // assigned to itself, it keeps its entries
  EXPECT_EQ(copy.getProperty("ring"), "1000");
}

TEST(BasicProperties, SetPropertyTakesAValueViewingTheSetItself) {
  BasicProperties p({"k=shared-value"});
  p.setProperty("own", "own-value");
  // The value may view the set's own storage, so setProperty must be done reading it before moving
  // or overwriting that storage. The three calls cover a value from the constructor's entries, a
  // key set to its own current value, and a new key taking a value that was set later.
  p.setProperty("copy", *p.find("k"));
  p.setProperty("own", *p.find("own"));
  p.setProperty("again", *p.find("own"));
  EXPECT_EQ(p.getProperty("copy"), "shared-value");
  EXPECT_EQ(p.getProperty("own"), "own-value");
  EXPECT_EQ(p.getProperty("again"), "own-value");
  EXPECT_EQ(p.size(), 4u);
}

TEST(BasicProperties, KeepsKeysAndValuesOfAnyLength) {
  // Lengths are written in one byte below 128, in more from there on.
  for (const std::size_t n : {0u, 1u, 127u, 128u, 129u, 16'383u, 16'384u, 70'000u}) {
    SCOPED_TRACE(n);
    // The key is one longer than n, so at n = 127 the value has 127 bytes but the key already has
    // 128.
    const std::string key = "k" + std::string(n, 'x');
    const std::string value(n, 'v');
    BasicProperties p({key + "=" + value, "after=1"});
    p.setProperty("own" + std::string(n, 'o'), value);
    p.setProperty("later", "2");
    EXPECT_EQ(p.getProperty(key), value);
    EXPECT_EQ(p.getProperty("own" + std::string(n, 'o')), value);
    // "after" and "later" were added behind the long entries; a wrongly read length would throw
    // off a walk over the entries and show up in these lookups.
    EXPECT_EQ(p.getIntProperty("after", 0), 1);
    EXPECT_EQ(p.getIntProperty("later", 0), 2);
    EXPECT_EQ(p.size(), 4u);
  }
}

TEST(BasicProperties, RefusesAnEntryWithoutEqualsOrWithoutKeyQuotingIt) {
  for (const std::string bad : {"novalue", "", "=value", "="}) {
    SCOPED_TRACE(bad);
    const std::string message = invalidArgumentMessage([&] {
      // The constructor itself must throw. The bad entry stands between two good ones, so neither
      // a good start nor a good end hides it.
      BasicProperties({"ok=1", bad, "later=2"});
    });
    EXPECT_THAT(message, HasSubstr(quoted(bad)));
  }
}

// A row without a value needs an expected result, since the refusal branch dereferences the value.
struct BooleanCase {
  std::optional<std::string> value;  // absent when nullopt
  bool defaultValue;
  std::optional<bool> expected;  // nullopt: refused
};

TEST(BasicProperties, BooleanPropertyTakesTrueOrFalseInAnyCase) {
  const BooleanCase cases[] = {
      {"true", false, true},          {"TRUE", false, true},
      {"tRuE", false, true},          {"false", true, false},
      {"FALSE", true, false},         {"False", true, false},
      {std::nullopt, true, true},     {std::nullopt, false, false},
      {"maybe", false, std::nullopt}, {"", true, std::nullopt},
      {"1", false, std::nullopt},     {"yes", false, std::nullopt},
      {" true", false, std::nullopt}, {"true ", false, std::nullopt},
      {"truex", false, std::nullopt}, {"fals", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? quoted(*c.value) : "absent");
    // The unrelated key shows that an absent "first" yields the default and not another entry's
    // value.
    BasicProperties p({"other=true"});
    if (c.value) p.setProperty("first", *c.value);
    if (c.expected) {
      EXPECT_EQ(p.getBooleanProperty("first", c.defaultValue), *c.expected);
    } else {
      const std::string message =
          invalidArgumentMessage([&] { p.getBooleanProperty("first", c.defaultValue); });
      EXPECT_THAT(message, HasSubstr(quoted("first")));
      EXPECT_THAT(message, HasSubstr(quoted(*c.value)));
    }
  }
}

struct IntCase {
  std::optional<std::string> value;
  std::optional<std::int32_t> expected;  // nullopt: refused
};

TEST(BasicProperties, IntPropertyTakesSigned32BitDecimals) {
  // Both ends of the range are tried together with the number just past them. "007" is read as
  // decimal 7, and twenty nines overflow even 64 bits.
  const IntCase cases[] = {
      {"300", 300},
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"2147483647", kMax},
      {"-2147483648", kMin},
      {"+2147483647", kMax},
      {std::nullopt, 5000},  // absent: the default
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1 0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"--5", std::nullopt},
      {"++5", std::nullopt},
      {"abc", std::nullopt},
      {"5ms", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"3.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? quoted(*c.value) : "absent");
    BasicProperties p;
    if (c.value) p.setProperty("block", *c.value);
    if (c.expected) {
      // No present value in the table is 5000, so that result can come from the default alone.
      EXPECT_EQ(p.getIntProperty("block", 5000), *c.expected);
    } else {
      const std::string message = invalidArgumentMessage([&] { p.getIntProperty("block", 5000); });
      EXPECT_THAT(message, HasSubstr(quoted("block")));
      EXPECT_THAT(message, HasSubstr(quoted(*c.value)));
    }
  }
}

struct DecimalCase {
  const char* text;
  std::optional<std::int32_t> value;  // nullopt: refused
};

TEST(Integer, ParseInt32AcceptsOnlyOptionallySignedDecimalDigitsInRange) {
  // An empty {} means refused. "4294967296" is 2 to the power 32, which would wrap to 0 in 32
  // bits, so it catches a reader that lets the sum overflow.
  const DecimalCase cases[] = {
      {"0", 0},
      {"1", 1},
      {"-1", -1},
      {"+1", 1},
      {"000123", 123},
      {"-000123", -123},
      {"2147483647", kMax},
      {"-2147483648", kMin},
      {"2147483648", {}},
      {"-2147483649", {}},
      {"4294967296", {}},
      {"", {}},
      {"-", {}},
      {"+", {}},
      {"+-1", {}},
      {"-+1", {}},
      {" 1", {}},
      {"1 ", {}},
      {"\t1", {}},
      {"1\n", {}},
      {"12a", {}},
      {"a12", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted(c.text));
    if (c.value) {
      EXPECT_EQ(parseInt32(c.text), *c.value);
    } else {
      EXPECT_THAT(invalidArgumentMessage([&] { parseInt32(c.text); }), HasSubstr(quoted(c.text)));
    }
  }
}

TEST(Integer, ParseInt32ReadsOnlyTheGivenViewOfALongerBuffer) {
  const std::string buffer = "12345";
  // The characters "345" follow directly in the buffer, so reading on past the view's end would
  // give 12345 instead of 12.
  EXPECT_EQ(parseInt32(std::string_view(buffer).substr(0, 2)), 12);
  EXPECT_EQ(parseInt32(std::string_view(buffer).substr(3)), 45);
}

TEST(Integer, ToDecimalIsPlainAndReadsBack) {
  // kMin has no positive counterpart in 32 bits; a formatter that simply negated it would
  // overflow.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "0"}, {7, "7"}, {-7, "-7"}, {1000, "1000"}, {kMax, "2147483647"}, {kMin, "-2147483648"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(toDecimal(value), text);
    EXPECT_EQ(parseInt32(toDecimal(value)), value);
  }
}

TEST(Integer, IncrementDecimalInPlaceAgreesWithParseAndFormat) {
  // Handled in place: the same text as parse, add one, format.
  for (const char* text : {"0", "8", "9", "41", "99", "1299", "999999998", "999999999"}) {
    SCOPED_TRACE(text);
    std::string s = text;
    ASSERT_TRUE(incrementDecimal(s));
    EXPECT_EQ(s, toDecimal(parseInt32(text) + 1));
  }
  // Left to the caller's parse, unchanged: signs, leading zeros, ten
  // digits (the maximum among them), and text that is not a number.
  for (const char* text : {"", "-1", "+1", "-0", "00", "09", "1000000000", "2147483647", "1a", "a1",
                           " 1", "1 ", "12345678901"}) {
    SCOPED_TRACE(quoted(text));
    std::string s = text;
    EXPECT_FALSE(incrementDecimal(s));
    EXPECT_EQ(s, text);
  }
}

}  // namespace
}  // namespace vemo::util
