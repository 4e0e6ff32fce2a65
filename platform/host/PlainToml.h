// A fast reader for config files written in the plain part of TOML that
// host config files use, so that a file of a million [[agents]] tables is
// read in about a second (the full TOML reader takes several and holds the
// whole document in memory).
//
// The plain part: blank and comment lines; the headers [platform] and
// [[agents]]; `key = value` lines with bare keys; values that are basic
// strings (the common escapes), literal strings, decimal integers, decimal
// floats, booleans, and arrays of these (also over several lines, with
// comments and a trailing comma); ASCII text, LF or CRLF line ends.
#pragma once

#include <functional>
#include <string_view>

#include "host/ConfigTable.h"

namespace vemo::host {

// Reads `text` and hands each table to `sink` once it is complete, in file
// order. Returns false when the text leaves the plain part or is not valid
// TOML: then nothing read is to be trusted, and the caller reads the text
// with the full TOML reader, which also words any mistake.
bool readPlainToml(std::string_view text, const std::function<void(const ConfigTable&)>& sink);

}  // namespace vemo::host
