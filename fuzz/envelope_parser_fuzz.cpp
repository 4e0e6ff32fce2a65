// Feeds arbitrary bytes to the envelope parser. Both ways of reading (the
// fast path for plain documents, and the full parser) must come to the same
// envelope or the same error, and an envelope accepted that encode() can
// write must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "transport/wire/Envelope.h"

namespace envelope = vemo::transport::envelope;

namespace {

struct Outcome {
  std::optional<envelope::Envelope> env;
  std::string error;
};

template <typename Parse>
Outcome read(Parse&& parse, std::string_view input) {
  try {
    return {parse(input), {}};
  } catch (const envelope::ParseError& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome fast = read([](std::string_view x) { return envelope::parse(x); }, input);
  const Outcome full = read([](std::string_view x) { return envelope::parseFull(x); }, input);
  if (fast.env != full.env || fast.error != full.error) {
    std::fprintf(stderr, "the fast path and the full parser disagree: '%s' / '%s'\n",
                 fast.error.c_str(), full.error.c_str());
    std::abort();
  }
  if (!fast.env) return 0;
  const envelope::Envelope& env = *fast.env;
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
