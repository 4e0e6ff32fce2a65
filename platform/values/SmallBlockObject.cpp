/*
 * Routes class-level new and delete to the small-block allocator, which needs the same size again
 * to find a block's list; over-aligned objects go to the global operators instead.
 */
#include "vemo/core/SmallBlockObject.h"

#include "values/SmallBlocks.h"

namespace vemo::core {

void* SmallBlockObject::operator new(std::size_t size) { return memory::allocateSmall(size); }
void* SmallBlockObject::operator new(std::size_t size, std::align_val_t align) {
  return ::operator new(size, align);
}
void SmallBlockObject::operator delete(void* p, std::size_t size) noexcept {
  memory::freeSmall(p, size);
}
void SmallBlockObject::operator delete(void* p, std::size_t, std::align_val_t align) noexcept {
  ::operator delete(p, align);
}

}  // namespace vemo::core
