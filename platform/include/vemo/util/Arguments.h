// Start-up arguments read as a list of text.
#pragma once

#include <string>
#include <vector>

#include "vemo/core/Agent.h"
#include "vemo/export.h"

namespace vemo::util {

// Each argument must hold text (std::string, std::string_view or const
// char*); anything else throws std::invalid_argument naming its position.
VEMO_EXPORT std::vector<std::string> asTextList(const core::Arguments& arguments);

}  // namespace vemo::util
