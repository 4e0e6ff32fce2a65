// The host program: loads agent classes, creates the agents it is given,
// runs them until told to stop.
#pragma once

#include "host/HostOptions.h"

namespace vemo::host {

// Returns the process exit status: 0 after a clean stop, 2 for a usage
// error (bad option, file, class or agent name), 1 for any other failure.
int runHost(const HostOptions& options);

}  // namespace vemo::host
