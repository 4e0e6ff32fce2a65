// Where agents' trace lines go.
//
// Every line reaches the output whole, never interleaved with another, and
// in the order of the `write` calls (so a line written before a send comes
// before any line that the send causes); a thread that holds its lines
// (TraceBatch) keeps their order and that of what it causes. Thread-safe.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/export.h"

namespace vemo::runtime {

class VEMO_EXPORT TraceSink {
 public:
  virtual ~TraceSink();
  // Writes one line made of `parts`; the sink adds the line end.
  virtual void write(std::initializer_list<std::string_view> parts) = 0;
  // Makes everything written so far reach the output.
  virtual void flush() {}
};

// Buffers lines for a file descriptor and writes them out at least every
// `flushMillis` ms from a background thread, when the buffer fills, at
// `flush()` and at destruction. With `lineBuffered` every line is written at
// once (for a terminal).
class VEMO_EXPORT FdTraceSink final : public TraceSink {
 public:
  struct Options {
    bool lineBuffered = false;
    int flushMillis = 100;
    std::size_t bufferBytes = std::size_t{1} << 20;
  };
  FdTraceSink(int fd, Options options);
  // Standard output, line-buffered when it is a terminal.
  static std::shared_ptr<FdTraceSink> standardOutput();
  ~FdTraceSink() override;

  void write(std::initializer_list<std::string_view> parts) override;
  // Everything written so far, this thread's held lines (TraceBatch) too.
  void flush() override;

 private:
  friend class TraceBatch;
  struct State;
  std::unique_ptr<State> state_;
};

// While one is in scope, the lines that this thread writes to `sink` (an
// FdTraceSink that is not line-buffered; others as before) are held in a
// buffer of the thread's own and reach the sink's buffer together: at
// `publish()`, when 16 KB are held, and at the end of the scope. One
// reservation in the shared buffer for many lines: threads writing there
// line by line took its cache lines from each other at every line.
//
// A thread's lines keep their order. A holding thread calls `publish()`
// before it lets another thread act on what it did (hands it a message, an
// agent, a task), so that causally ordered lines stay in order. One per
// thread at a time; a second one in scope does nothing.
class VEMO_EXPORT TraceBatch {
 public:
  explicit TraceBatch(TraceSink& sink);
  ~TraceBatch();
  TraceBatch(const TraceBatch&) = delete;
  TraceBatch& operator=(const TraceBatch&) = delete;
  // This thread's held lines to their sink; nothing if it holds none.
  static void publish();

 private:
  bool active_ = false;
};

// Keeps lines in memory; for tests.
class VEMO_EXPORT MemoryTraceSink final : public TraceSink {
 public:
  void write(std::initializer_list<std::string_view> parts) override;
  std::vector<std::string> lines() const;
  // Lines written since the last call.
  std::vector<std::string> take();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
};

}  // namespace vemo::runtime
