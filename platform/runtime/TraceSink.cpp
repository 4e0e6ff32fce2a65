// The trace sinks: lock-free buffered lines for a file descriptor, and lines
// kept in memory.
#include "vemo/runtime/TraceSink.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>

namespace vemo::runtime {

TraceSink::~TraceSink() = default;

namespace {

// A buffer that writers fill without a lock: each reserves its bytes with
// one atomic add, copies, and counts them as committed. The reservation
// that crosses the end closes the chunk; reservation order is the order of
// the lines, so causally ordered writes stay ordered.
struct Chunk {
  explicit Chunk(std::size_t capacity) : data(new char[capacity]), cap(capacity) {}
  std::unique_ptr<char[]> data;
  const std::size_t cap;
  std::atomic<std::size_t> reserved{0};
  std::atomic<std::size_t> committed{0};
  std::atomic<std::size_t> end{kOpen};
  static constexpr std::size_t kOpen = std::numeric_limits<std::size_t>::max();

  // Reopens a written-out chunk. A closed chunk's reservation count is past
  // its capacity, so a writer still holding it fails and retries; the count
  // is reset last, so one that reserves in the reopened chunk sees the rest.
  void reset() noexcept {
    committed.store(0, std::memory_order_relaxed);
    end.store(kOpen, std::memory_order_relaxed);
    reserved.store(0, std::memory_order_release);
  }
};

// Closed chunks waiting to be written past which writers write themselves.
constexpr std::size_t kMaxQueuedChunks = 8;

}  // namespace

struct FdTraceSink::State {
  int fd = -1;
  Options options;
  std::atomic<Chunk*> current{nullptr};

  std::mutex mutex;  // guards full, pool, stop
  std::deque<Chunk*> full;
  std::vector<std::unique_ptr<Chunk>> owned;
  std::vector<Chunk*> pool;
  std::condition_variable tick;
  bool stop = false;

  // Held while writing chunks out, so that they reach the descriptor in
  // order.
  std::mutex writeMutex;
  bool broken = false;  // guarded by writeMutex
  std::thread flusher;

  Chunk* freshChunk(std::size_t atLeast) {  // mutex held
    if (atLeast <= options.bufferBytes && !pool.empty()) {
      Chunk* c = pool.back();
      pool.pop_back();
      c->reset();
      return c;
    }
    owned.push_back(std::make_unique<Chunk>(std::max(atLeast, options.bufferBytes)));
    return owned.back().get();
  }

  // Closes `c` if no one has yet, with the bytes reserved before `r`, and
  // installs a fresh chunk of at least `next` bytes.
  void close(Chunk* c, std::size_t r, std::size_t next) {
    c->end.store(r, std::memory_order_release);
    bool drainNow = false;
    {
      std::lock_guard lock(mutex);
      full.push_back(c);
      current.store(freshChunk(next), std::memory_order_release);
      drainNow = full.size() > kMaxQueuedChunks;
    }
    tick.notify_one();
    if (drainNow) drain();  // the descriptor is slower than the writers: wait for it
  }

  void append(std::initializer_list<std::string_view> parts) {
    std::size_t len = 1;
    for (const std::string_view p : parts) len += p.size();
    put(len, [&](char* out) {
      for (const std::string_view p : parts) {
        if (!p.empty()) std::memcpy(out, p.data(), p.size());
        out += p.size();
      }
      *out = '\n';
    });
  }

  // Whole lines, each with its line end.
  void appendLines(std::string_view lines) {
    put(lines.size(), [&](char* out) { std::memcpy(out, lines.data(), lines.size()); });
  }

  // Reserves `len` bytes and has `copy` fill them.
  template <class Copy>
  void put(std::size_t len, Copy&& copy) {
    for (;;) {
      Chunk* c = current.load(std::memory_order_acquire);
      const std::size_t r = c->reserved.fetch_add(len, std::memory_order_acq_rel);
      if (r + len <= c->cap) {
        copy(c->data.get() + r);
        c->committed.fetch_add(len, std::memory_order_release);
        return;
      }
      if (r <= c->cap) {
        close(c, r, len);
      } else {
        // Another writer is closing this chunk, or it was written out and
        // reopened meanwhile: try again, with whatever chunk is current.
        std::this_thread::yield();
      }
    }
  }

  void writeAll(const char* bytes, std::size_t n) {  // writeMutex held
    while (n > 0 && !broken) {
      const ssize_t w = ::write(fd, bytes, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // Output closed: further lines are dropped, as nobody can read them.
        broken = true;
        return;
      }
      bytes += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  // Writes out every closed chunk, oldest first.
  void drain() {
    std::lock_guard writing(writeMutex);
    for (;;) {
      Chunk* c = nullptr;
      {
        std::lock_guard lock(mutex);
        if (full.empty()) return;
        c = full.front();
        full.pop_front();
      }
      const std::size_t end = c->end.load(std::memory_order_acquire);
      // Writers that reserved before the close may still be copying.
      while (c->committed.load(std::memory_order_acquire) != end) std::this_thread::yield();
      writeAll(c->data.get(), end);
      std::lock_guard lock(mutex);
      pool.push_back(c);
    }
  }

  // Closes the current chunk if it holds anything, then drains.
  void flush() {
    Chunk* c = current.load(std::memory_order_acquire);
    if (c->reserved.load(std::memory_order_acquire) != 0) {
      const std::size_t r = c->reserved.fetch_add(c->cap + 1, std::memory_order_acq_rel);
      if (r <= c->cap) close(c, r, 0);
    }
    drain();
  }
};

namespace {

// The lines this thread holds back for a sink (TraceBatch).
struct HeldLines {
  FdTraceSink* sink = nullptr;
  std::string bytes;
};
thread_local HeldLines held [[gnu::tls_model("initial-exec")]];

// Held lines go to the sink once they reach this much.
constexpr std::size_t kHeldBytes = std::size_t{16} << 10;

}  // namespace

FdTraceSink::FdTraceSink(int fd, Options options) : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->options = options;
  {
    std::lock_guard lock(state_->mutex);
    state_->current.store(state_->freshChunk(0));
  }
  if (!options.lineBuffered) {
    State* s = state_.get();
    s->flusher = std::thread([s] {
      std::unique_lock lock(s->mutex);
      while (!s->stop) {
        s->tick.wait_for(lock, std::chrono::milliseconds(s->options.flushMillis));
        if (s->stop) break;
        const bool due = s->full.empty();
        lock.unlock();
        if (due) {
          s->flush();  // the flush interval has passed: write what there is
        } else {
          s->drain();
        }
        lock.lock();
      }
    });
  }
}

std::shared_ptr<FdTraceSink> FdTraceSink::standardOutput() {
  Options options;
  options.lineBuffered = ::isatty(STDOUT_FILENO) == 1;
  return std::make_shared<FdTraceSink>(STDOUT_FILENO, options);
}

FdTraceSink::~FdTraceSink() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->tick.notify_all();
  if (state_->flusher.joinable()) state_->flusher.join();
  state_->flush();
}

void FdTraceSink::write(std::initializer_list<std::string_view> parts) {
  if (held.sink == this) {
    for (const std::string_view p : parts) held.bytes.append(p);
    held.bytes += '\n';
    if (held.bytes.size() >= kHeldBytes) TraceBatch::publish();
    return;
  }
  state_->append(parts);
  if (state_->options.lineBuffered) state_->flush();
}

void FdTraceSink::flush() {
  TraceBatch::publish();
  state_->flush();
}

TraceBatch::TraceBatch(TraceSink& sink) {
  auto* fd = dynamic_cast<FdTraceSink*>(&sink);
  if (fd == nullptr || fd->state_->options.lineBuffered || held.sink != nullptr) return;
  held.sink = fd;
  held.bytes.reserve(kHeldBytes + 256);
  active_ = true;
}

TraceBatch::~TraceBatch() {
  if (!active_) return;
  publish();
  held.sink = nullptr;
  std::string().swap(held.bytes);
}

void TraceBatch::publish() {
  if (held.sink == nullptr || held.bytes.empty()) return;
  held.sink->state_->appendLines(held.bytes);
  held.bytes.clear();
}

void MemoryTraceSink::write(std::initializer_list<std::string_view> parts) {
  std::string line;
  for (const std::string_view p : parts) line.append(p);
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> MemoryTraceSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> MemoryTraceSink::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out(lines_.begin() + static_cast<std::ptrdiff_t>(taken_), lines_.end());
  taken_ = lines_.size();
  return out;
}

}  // namespace vemo::runtime
