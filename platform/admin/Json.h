// nlohmann-json for the admin sources, with the warnings its header raises
// under the project's flags silenced, and one way to write JSON text.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#include <nlohmann/json.hpp>
#pragma GCC diagnostic pop

#include <string>

namespace vemo::admin {

// Compact JSON; bytes that are not UTF-8 (agents' text may hold any) are
// written as U+FFFD instead of failing.
inline std::string dumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vemo::admin
