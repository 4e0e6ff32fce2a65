// Where agents' trace lines go.
//
// Every line reaches the output whole, never interleaved with another, and
// in the order of the `write` calls (so a line written before a send comes
// before any line that the send causes). Thread-safe.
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
  void flush() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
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
