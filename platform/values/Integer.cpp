// Decimal text to and from signed 32-bit integers.
#include "vemo/util/Integer.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

namespace vemo::util {

std::int32_t parseInt32(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  const std::string_view digits = plus ? text.substr(1) : text;
  // from_chars takes no '+', so it is stripped above; "+-5" must then be refused here, or it would
  // parse as -5.
  const bool wellFormed = !digits.empty() && digits != "-" && !(plus && digits.front() == '-');
  std::int32_t value = 0;
  std::errc ec = std::errc::invalid_argument;
  if (wellFormed) {
    const char* last = digits.data() + digits.size();
    const auto result = std::from_chars(digits.data(), last, value);
    // A parse that stops early, as in "12x", counts as malformed, even when the digits before that
    // point are out of range.
    ec = result.ptr == last ? result.ec : std::errc::invalid_argument;
  }
  if (ec == std::errc::result_out_of_range) {
    throw std::invalid_argument(fmt::format("\"{}\" is outside the 32-bit integer range", text));
  }
  if (ec != std::errc{}) {
    throw std::invalid_argument(fmt::format("\"{}\" is not a decimal integer", text));
  }
  return value;
}

std::string toDecimal(std::int32_t value) { return std::to_string(value); }

// Adds one in place; on false the text is unchanged, since all checks come before the first write.
bool incrementDecimal(std::string& text) {
  // Nine digits at most: the sum stays below the 32-bit maximum, whose
  // ten-digit neighbours the caller's parse handles.
  const std::size_t n = text.size();
  if (n == 0 || n > 9 || (n > 1 && text.front() == '0')) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Trailing nines turn to zeros and the digit before them goes up: "1299" becomes "1200", then
  // "1300".
  std::size_t i = n;
  while (i > 0 && text[i - 1] == '9') text[--i] = '0';
  if (i == 0) {
    text.insert(text.begin(), '1');  // 9...9 becomes 10...0
  } else {
    ++text[i - 1];
  }
  return true;
}

}  // namespace vemo::util
