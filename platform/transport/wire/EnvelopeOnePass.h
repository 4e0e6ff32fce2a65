// Reading an envelope as encode() writes it, byte for byte in its layout,
// in one pass without a tree. Its reading is the tree reader's for the
// same document; anything else it declines, and the caller reads the
// document with the tree (errors and unusual documents are never decided
// here).
#pragma once

#include <string_view>

#include "transport/wire/Envelope.h"

namespace vemo::transport::envelope {

// Whether `xml` was read into `out`. When not, `out` is left partly
// overwritten, for the tree reader to fill again.
bool readAsWritten(std::string_view xml, Envelope& out);

}  // namespace vemo::transport::envelope
