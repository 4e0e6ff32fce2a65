// Makes outside text safe for a trace line: one event is always exactly one
// line, and nothing a peer sends reaches the terminal as a control sequence.
//
// Printable text, a backslash included, and valid UTF-8 stay as they are.
// Control characters (below U+0020, and U+007F) become visible escapes:
// `\n`, `\r`, `\t`, or `\xNN`; bytes that are not part of valid UTF-8
// become `\xNN`.
#pragma once

#include <string>
#include <string_view>

namespace vemo::runtime::detail {

// Whether `text` holds anything that `appendTraceText` would change.
bool needsTraceEscape(std::string_view text) noexcept;

// Appends `text` to `out`, escaped as above.
void appendTraceText(std::string& out, std::string_view text);

}  // namespace vemo::runtime::detail
