// Decimal text to and from signed 32-bit integers.
#include "vemo/util/Integer.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

namespace vemo::util {

// Reads an optional sign and digits that must fill the whole text, and throws
// std::invalid_argument otherwise, with a message of its own for values past 32 bits.
std::int32_t parseInt32(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  const std::string_view digits = plus ? text.substr(1) : text;
  // from_chars accepts a minus but no plus, so the plus is cut off first; without the last test
  // here, "+-5" would come out as -5.
  const bool wellFormed = !digits.empty() && digits != "-" && !(plus && digits.front() == '-');
  std::int32_t value = 0;
  std::errc ec = std::errc::invalid_argument;
  if (wellFormed) {
    const char* last = digits.data() + digits.size();
    const auto result = std::from_chars(digits.data(), last, value);
    // Unread characters outrank overflow: "99999999999x" is reported as no decimal integer,
    // "99999999999" as out of range.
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

}  // namespace vemo::util
