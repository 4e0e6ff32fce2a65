// Start-up arguments read as text.
#include "vemo/util/Arguments.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace vemo::util {
namespace {

// Turns start-up arguments of three text types into owned strings, in order, and rejects the whole
// list at the first that is anything else, naming its type readably.
std::string typeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

std::vector<std::string> asTextList(const core::Arguments& arguments) {
  std::vector<std::string> text;
  text.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::any& a = arguments[i];
    // any_cast matches the exact stored type and gives null otherwise, so a char* is not taken as
    // a const char*.
    if (const auto* s = std::any_cast<std::string>(&a)) {
      text.push_back(*s);
    } else if (const auto* v = std::any_cast<std::string_view>(&a)) {
      text.emplace_back(*v);
    } else if (const auto* c = std::any_cast<const char*>(&a); c != nullptr && *c != nullptr) {
      text.emplace_back(*c);
    } else {
      // Positions count from 1: a bad arguments[0] is reported as argument 1. A null const char*
      // also ends up here.
      throw std::invalid_argument(fmt::format("start-up argument {} is not text but {}", i + 1,
                                              a.has_value() ? typeName(a.type()) : "empty"));
    }
  }
  return text;
}

}  // namespace vemo::util
