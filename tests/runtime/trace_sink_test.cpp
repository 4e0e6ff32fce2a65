// The file trace sink: whole lines, in order, flushed, from many writers.
#include "vemo/runtime/TraceSink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vemo::runtime {
namespace {

// A temporary file the sink writes to; read back whole.
struct TempFile {
  // mkstemp fills in the X's in place, so the template is a writable array and the path is copied
  // after the call.
  TempFile() {
    char name[] = "/tmp/vemo-trace-XXXXXX";
    fd = ::mkstemp(name);
    path = name;
  }
  // Each test declares its file before the sink, so the sink is destroyed first and its last
  // writes still find the descriptor open.
  ~TempFile() {
    ::close(fd);
    std::remove(path.c_str());
  }
  std::vector<std::string> lines() const {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  int fd;
  std::string path;
};

TEST(FdTraceSink, JoinsPartsAndWritesEverythingByDestruction) {
  TempFile f;
  {
    // The inner scope destroys the sink before the file is read; with no flush called, the
    // destructor must write whatever is pending.
    FdTraceSink sink(f.fd, {});
    sink.write({"a1", " >>[", "a2", "]=", "0"});
    sink.write({"Starting agent: ", "a2"});
    sink.write({});
  }
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"a1 >>[a2]=0", "Starting agent: a2", ""}));
}

TEST(FdTraceSink, FlushMakesLinesVisibleAtOnce) {
  TempFile f;
  FdTraceSink::Options o;
  o.flushMillis = 1'000'000;  // only explicit flushes
  FdTraceSink sink(f.fd, o);
  sink.write({"one"});
  // The line must be in the file by the time flush returns, since the next statement reads it
  // while the sink is still alive.
  sink.flush();
  EXPECT_EQ(f.lines(), std::vector<std::string>{"one"});
  sink.write({"two"});
  sink.flush();
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"one", "two"}));
}

TEST(FdTraceSink, LinesLargerThanTheBufferPassWholeAndInOrder) {
  TempFile f;
  FdTraceSink::Options o;
  o.bufferBytes = 64;
  const std::string big(1000, 'x');
  {
    FdTraceSink sink(f.fd, o);
    sink.write({"before"});
    // The short line may still be buffered when these 1000 bytes arrive at a 64-byte buffer; it
    // has to go out first.
    sink.write({big});
    sink.write({"after"});
  }
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"before", big, "after"}));
}

TEST(FdTraceSink, ConcurrentWritersNeverInterleaveAndKeepEachWritersOrder) {
  TempFile f;
  FdTraceSink::Options o;
  o.bufferBytes = 4096;  // many chunk changes
  o.flushMillis = 1;
  constexpr int kThreads = 4;
  constexpr int kLines = 20000;
  {
    FdTraceSink sink(f.fd, o);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string name = "w" + std::to_string(t);
        for (int i = 0; i < kLines; ++i) sink.write({name, " << [", "x", "]=", std::to_string(i)});
      });
    }
    for (auto& th : threads) th.join();
  }
  std::vector<int> next(kThreads, 0);
  std::size_t total = 0;
  for (const auto& line : f.lines()) {
    ASSERT_EQ(line.rfind('w', 0), 0u) << line;
    // A single digit names the writer, so kThreads must not exceed 10.
    const int t = line[1] - '0';
    // With next[2] at 17, the only line accepted from writer 2 is "w2 << [x]=17", so a lost,
    // repeated, reordered or mixed line fails.
    ASSERT_EQ(line.substr(2), " << [x]=" + std::to_string(next[static_cast<std::size_t>(t)]))
        << line;
    ++next[static_cast<std::size_t>(t)];
    ++total;
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kLines));
}

TEST(FdTraceSink, ALineWrittenAfterAnotherReturnedComesAfterIt) {
  // Causal order across threads: each thread writes only after it has seen
  // the previous line's write return (a token passed between threads).
  TempFile f;
  FdTraceSink::Options o;
  o.bufferBytes = 256;
  std::atomic<int> turn{0};
  constexpr int kHops = 3000;
  {
    FdTraceSink sink(f.fd, o);
    // Player 0 writes the even hops and player 1 the odd ones; each waits until turn reaches its
    // own number.
    auto player = [&](int me) {
      for (int i = me; i < kHops; i += 2) {
        while (turn.load(std::memory_order_acquire) != i) std::this_thread::yield();
        sink.write({"hop ", std::to_string(i)});
        // Pairs with the acquire load above: the other thread starts hop i + 1 only after the
        // write of hop i has returned.
        turn.store(i + 1, std::memory_order_release);
      }
    };
    std::thread a(player, 0), b(player, 1);
    a.join();
    b.join();
  }
  const auto lines = f.lines();
  // Stops the test on a wrong count, as the loop below indexes lines up to kHops - 1.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kHops));
  for (int i = 0; i < kHops; ++i)
    EXPECT_EQ(lines[static_cast<std::size_t>(i)], "hop " + std::to_string(i));
}

}  // namespace
}  // namespace vemo::runtime
