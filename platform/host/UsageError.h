// A mistake in the host's input: a bad option or config file, an unknown
// class, an agent name given twice. The host shows its message as is and
// exits with status 2, before any agent starts.
#pragma once

#include <stdexcept>

namespace vemo::host {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vemo::host
