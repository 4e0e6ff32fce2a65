// Decimal text to and from signed 32-bit integers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vemo/export.h"

namespace vemo::util {

// Parses an optional sign ('-' or '+') followed by decimal digits, nothing
// else (no spaces). Throws std::invalid_argument for anything else,
// including values outside the 32-bit range; the message quotes the text.
VEMO_EXPORT std::int32_t parseInt32(std::string_view text);

// Plain decimal: a leading '-' for negative values, no '+', no leading zeros.
VEMO_EXPORT std::string toDecimal(std::int32_t value);

// Adds one to `text` in place when it is a value of at most nine digits as
// toDecimal writes it (no sign, no leading zeros): the result is then
// toDecimal(parseInt32(text) + 1), without parsing or a new string. Returns
// false and leaves `text` as it was for anything else, for the caller to
// parse.
VEMO_EXPORT bool incrementDecimal(std::string& text);

}  // namespace vemo::util
