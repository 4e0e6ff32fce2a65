// The host program vemo: reads its command line, then runs the host.
#include "host/Host.h"
#include "host/HostOptions.h"

int main(int argc, char** argv) {
  auto parsed = vemo::host::parseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  return vemo::host::runHost(std::get<vemo::host::HostOptions>(parsed));
}
