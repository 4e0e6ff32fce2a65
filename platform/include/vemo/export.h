// Symbol visibility: the platform library is built with hidden visibility
// and exports only what agent libraries and the host use.
#pragma once

#define VEMO_EXPORT __attribute__((visibility("default")))
