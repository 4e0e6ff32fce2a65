// The Prometheus text exposition (format 0.0.4) of a platform's figures,
// written by hand: names in the `vemo_` namespace, base units, `_total`
// for counters, and the standard process metrics.
#pragma once

#include <string>

#include "admin/Inspector.h"

namespace vemo::admin {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metricsText(const MetricsSnapshot& m);

// Escapes a label value: backslash, double quote and line feed.
std::string escapeLabelValue(std::string_view v);

}  // namespace vemo::admin
