// Feeds arbitrary bytes to the ACL parser. Anything it accepts must survive
// encode() and read back as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/wire/AclCodec.h"

namespace acl = vemo::transport::acl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vemo::lang::acl::ACLMessage message;
  try {
    message = acl::parse(input);
  } catch (const acl::ParseError&) {
    return 0;
  }
  // encode() may not refuse, nor may its output fail to parse: both escape
  // as exceptions and abort the run.
  const std::string text = acl::encode(message);
  if (!(acl::parse(text) == message)) {
    std::fprintf(stderr, "round trip changed the message; encoded as:\n%s\n", text.c_str());
    std::abort();
  }
  return 0;
}
