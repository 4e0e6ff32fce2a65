// The base of the classes a host keeps by the million (agents, behaviours):
// their objects live in small-block memory (exact sizes, no per-block
// header), with plain `new` and `delete` of any derived class. Over-aligned
// classes go to the global operators.
#pragma once

#include <cstddef>
#include <new>

#include "vemo/export.h"

namespace vemo::core {

class VEMO_EXPORT SmallBlockObject {
 public:
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, std::align_val_t align);
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void* p, std::size_t size) noexcept;
  static void operator delete(void* p, std::size_t size, std::align_val_t align) noexcept;
  static void operator delete(void*, void*) noexcept {}

 protected:
  SmallBlockObject() = default;
  ~SmallBlockObject() = default;
  SmallBlockObject(const SmallBlockObject&) = default;
  SmallBlockObject& operator=(const SmallBlockObject&) = default;
};

}  // namespace vemo::core
