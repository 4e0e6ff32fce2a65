#include "vemo/runtime/TraceSink.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace vemo::runtime {

struct FdTraceSink::State {
  int fd;
  Options options;
  std::mutex mutex;  // guards buffer, stop
  std::string buffer;
  // Held across taking the buffer and writing it, so that flushes reach the
  // descriptor in the order the lines were written.
  std::mutex writeMutex;
  std::string spare;  // guarded by writeMutex
  bool broken = false;  // guarded by writeMutex
  std::condition_variable tick;
  bool stop = false;
  std::thread flusher;

  void writeAll(std::string_view bytes) {
    while (!bytes.empty() && !broken) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Output closed: further lines are dropped, as nobody can read them.
        broken = true;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void flush() {
    std::lock_guard writing(writeMutex);
    {
      std::lock_guard lock(mutex);
      if (buffer.empty()) return;
      spare.swap(buffer);
      buffer.reserve(options.bufferBytes);
    }
    writeAll(spare);
    spare.clear();
  }
};

FdTraceSink::FdTraceSink(int fd, Options options) : state_(std::make_unique<State>()) {
  state_->fd = fd;
  state_->options = options;
  state_->buffer.reserve(options.bufferBytes);
  if (!options.lineBuffered) {
    State* s = state_.get();
    s->flusher = std::thread([s] {
      std::unique_lock lock(s->mutex);
      while (!s->stop) {
        s->tick.wait_for(lock, std::chrono::milliseconds(s->options.flushMillis));
        if (s->stop) break;
        lock.unlock();
        s->flush();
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
  bool full = false;
  {
    std::lock_guard lock(state_->mutex);
    std::string& b = state_->buffer;
    for (const std::string_view p : parts) b.append(p);
    b.push_back('\n');
    full = state_->options.lineBuffered || b.size() >= state_->options.bufferBytes;
  }
  if (full) state_->flush();
}

void FdTraceSink::flush() { state_->flush(); }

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
