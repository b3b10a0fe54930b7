/*
 * Points file descriptor 1 at a pipe while the log functions run and compares the exact bytes that
 * come out. The first test fixes the line format for print_log_line and for the sink from
 * make_headless_sink; the second checks that concurrent writers do not split one another's lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "main/headless.hpp"

namespace tessarel::daemon {
namespace {

// Runs `body` with standard output going into a pipe; returns what it wrote.
template <class Body>
std::string capture_stdout(Body body) {
  // Text buffered earlier must go to the real output, not into the pipe.
  std::fflush(stdout);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const int saved = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  std::string captured;
  // Reads while body still writes: the many-thread test sends 400 lines of 20010 bytes, far more
  // than a pipe holds, and would otherwise block. captured may be read only after the join.
  std::thread reader([&] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      captured.append(buffer, static_cast<std::size_t>(n));
    }
  });
  body();
  std::fflush(stdout);
  ::dup2(saved, 1);  // closes the pipe's last write end
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  return captured;
}

TEST(HeadlessLog, PrintsThePrefixedLineAndOneLineFeed) {
  const auto out = capture_stdout([] {
    print_log_line("[web] online — reachable from anywhere via iroh");
    (*make_headless_sink())("FATAL: failed to bind iroh endpoint");
    print_log_line("");
  });
  EXPECT_EQ(out,
            "[daemon] [web] online — reachable from anywhere via iroh\n"
            "[daemon] FATAL: failed to bind iroh endpoint\n"
            "[daemon] \n");
}

// Lines far longer than the stream's buffer, from many threads at once,
// each reach the pipe whole.
TEST(HeadlessLog, LinesFromManyThreadsNeverMix) {
  constexpr int THREADS = 8;
  constexpr int LINES = 50;
  constexpr std::size_t LENGTH = 20000;
  const auto out = capture_stdout([] {
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
      writers.emplace_back([t] {
        const std::string line(LENGTH, static_cast<char>('a' + t));
        for (int i = 0; i < LINES; ++i) print_log_line(line);
      });
    }
    for (auto& w : writers) w.join();
  });
  std::size_t start = 0;
  int lines = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    // The 9 is the length of "[daemon] ", so line[9] below is the first letter of the payload;
    // every later character must equal it.
    ASSERT_EQ(line.size(), LENGTH + 9);
    ASSERT_EQ(line.rfind("[daemon] ", 0), 0u);
    ASSERT_EQ(line.find_first_not_of(line[9], 9), std::string::npos) << "mixed line " << lines;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, THREADS * LINES);
}

}  // namespace
}  // namespace tessarel::daemon
