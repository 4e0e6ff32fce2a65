// SmallBlocks: per-thread free lists and chunk cutting, and the common pool.
#include "values/SmallBlocks.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VEMO_SMALL_BLOCKS_FROM_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEMO_SMALL_BLOCKS_FROM_NEW 1
#endif
#endif

namespace vemo::memory {

#if defined(VEMO_SMALL_BLOCKS_FROM_NEW)

void* allocateSmall(std::size_t bytes) { return ::operator new(bytes); }
void freeSmall(void* p, std::size_t) noexcept { ::operator delete(p); }

#else

namespace {

constexpr std::size_t kChunkBytes = std::size_t{2} << 20;
constexpr std::size_t kClasses = kMaxSmallBlock / 8;  // class c: blocks of 8 * (c + 1) bytes
// Blocks of one size a thread keeps for itself; past that it hands them
// all over (a thread that frees many, as at a stop, need not reuse them).
constexpr std::size_t kKeepPerClass = 4096;

struct FreeBlock {
  FreeBlock* next;
};

struct List {
  FreeBlock* head = nullptr;
  FreeBlock* tail = nullptr;
  std::size_t count = 0;

  void push(void* p) noexcept {
    auto* b = static_cast<FreeBlock*>(p);
    b->next = head;
    head = b;
    if (tail == nullptr) tail = b;
    ++count;
  }
  void* pop() noexcept {
    FreeBlock* b = head;
    head = b->next;
    if (head == nullptr) tail = nullptr;
    --count;
    return b;
  }
  // Moves all of `other` to the front of this list.
  void take(List& other) noexcept {
    if (other.head == nullptr) return;
    other.tail->next = head;
    if (tail == nullptr) tail = other.tail;
    head = other.head;
    count += other.count;
    other = List();
  }
};

// A run of a chunk not yet cut into blocks.
struct Run {
  char* next = nullptr;
  char* end = nullptr;
};

// Blocks handed over by threads, and the cutting of blocks for threads
// that have ended (or not started their own cache yet).
struct Common {
  std::mutex mutex;
  std::array<List, kClasses> lists{};                       // guarded by mutex
  std::array<std::atomic<std::size_t>, kClasses> counts{};  // of lists, read without the lock
  Run run;                                                  // guarded by mutex
};

// Never destroyed: blocks may be freed while the program's statics go.
Common& common() {
  static Common* c = new Common();
  return *c;
}

void* newChunk() {
  // Mapped twice the size and cut down to a 2 MB boundary, so that the
  // chunk can sit on large pages where the system gives them.
  void* raw =
      ::mmap(nullptr, 2 * kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (begin + kChunkBytes - 1) & ~(kChunkBytes - 1);
  if (aligned > begin) ::munmap(raw, aligned - begin);
  const std::uintptr_t tailEnd = begin + 2 * kChunkBytes;
  if (tailEnd > aligned + kChunkBytes)
    ::munmap(reinterpret_cast<void*>(aligned + kChunkBytes), tailEnd - aligned - kChunkBytes);
  return reinterpret_cast<void*>(aligned);
}

void* cut(Run& run, std::size_t size) {
  const std::size_t align = size % 16 == 0 ? 16 : 8;
  auto at = (reinterpret_cast<std::uintptr_t>(run.next) + align - 1) & ~(align - 1);
  if (run.next == nullptr || at + size > reinterpret_cast<std::uintptr_t>(run.end)) {
    char* chunk = static_cast<char*>(newChunk());
    run.next = chunk;
    run.end = chunk + kChunkBytes;
    at = reinterpret_cast<std::uintptr_t>(chunk);
  }
  run.next = reinterpret_cast<char*>(at + size);
  return reinterpret_cast<void*>(at);
}

void handOver(std::size_t c, List& list) noexcept {
  Common& pool = common();
  std::lock_guard lock(pool.mutex);
  pool.lists[c].take(list);
  pool.counts[c].store(pool.lists[c].count, std::memory_order_relaxed);
}

struct ThreadCache {
  std::array<List, kClasses> lists{};
  Run run;
  ~ThreadCache();
};

// Whether this thread's cache is gone (the thread is ending): trivially
// destructible, so it can be read after the cache's destructor ran.
thread_local bool cacheGone = false;
thread_local ThreadCache cache;

ThreadCache::~ThreadCache() {
  cacheGone = true;
  for (std::size_t c = 0; c < kClasses; ++c) {
    if (lists[c].count != 0) handOver(c, lists[c]);
  }
}

}  // namespace

void* allocateSmall(std::size_t bytes) {
  if (bytes > kMaxSmallBlock) return ::operator new(bytes);
  const std::size_t c = bytes == 0 ? 0 : (bytes - 1) / 8;
  const std::size_t size = 8 * (c + 1);
  if (!cacheGone) {
    ThreadCache& mine = cache;
    List& list = mine.lists[c];
    if (list.head != nullptr) return list.pop();
    Common& pool = common();
    if (pool.counts[c].load(std::memory_order_relaxed) != 0) {
      std::lock_guard lock(pool.mutex);
      list.take(pool.lists[c]);
      pool.counts[c].store(0, std::memory_order_relaxed);
      if (list.head != nullptr) return list.pop();
    }
    return cut(mine.run, size);
  }
  Common& pool = common();
  std::lock_guard lock(pool.mutex);
  if (pool.lists[c].head != nullptr) {
    void* p = pool.lists[c].pop();
    pool.counts[c].store(pool.lists[c].count, std::memory_order_relaxed);
    return p;
  }
  return cut(pool.run, size);
}

void freeSmall(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes > kMaxSmallBlock) {
    ::operator delete(p);
    return;
  }
  const std::size_t c = bytes == 0 ? 0 : (bytes - 1) / 8;
  if (!cacheGone) {
    List& list = cache.lists[c];
    list.push(p);
    if (list.count > kKeepPerClass) handOver(c, list);
    return;
  }
  Common& pool = common();
  std::lock_guard lock(pool.mutex);
  pool.lists[c].push(p);
  pool.counts[c].store(pool.lists[c].count, std::memory_order_relaxed);
}

#endif

}  // namespace vemo::memory
