// Feeds arbitrary bytes to the envelope parser. An envelope it accepts and
// that encode() can write must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "transport/wire/Envelope.h"

namespace envelope = vemo::transport::envelope;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  envelope::Envelope env;
  try {
    env = envelope::parse(input);
  } catch (const envelope::ParseError&) {
    return 0;
  }
  (void)envelope::deliveryReceivers(env);
  std::string xml;
  try {
    xml = envelope::encode(env);
  } catch (const std::invalid_argument&) {
    return 0;  // a control character came in through a character reference
  }
  if (!(envelope::parse(xml) == env)) {
    std::fprintf(stderr, "round trip changed the envelope; encoded as:\n%s\n", xml.c_str());
    std::abort();
  }
  return 0;
}
