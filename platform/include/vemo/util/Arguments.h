// Start-up arguments: values of any type, as an embedding program passes
// them (the host program passes text, std::string), and their reading as a
// list of text.
#pragma once

#include <any>
#include <string>
#include <vector>

#include "vemo/export.h"

namespace vemo::core {

using Arguments = std::vector<std::any>;

}  // namespace vemo::core

namespace vemo::util {

// Each argument must hold text (std::string, std::string_view or const
// char*); anything else throws std::invalid_argument naming its position.
VEMO_EXPORT std::vector<std::string> asTextList(const core::Arguments& arguments);

}  // namespace vemo::util
