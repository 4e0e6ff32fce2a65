// The console's page, style sheet and script, embedded at build time from
// platform/admin/web/ (generated into WebAssets.cpp by cmake/Embed.cmake).
#pragma once

#include <string_view>

namespace vemo::admin {

struct WebAsset {
  std::string_view path;  // "/index.html", "/static/console.js", ...
  std::string_view contentType;
  std::string_view body;
};

// Null when there is no such file.
const WebAsset* findWebAsset(std::string_view path);

}  // namespace vemo::admin
