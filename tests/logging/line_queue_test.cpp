#include "logging/line_queue.hpp"

#include "capture/alloc_counter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace orvane::logging {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotice =
    " WARN log lines dropped while standard output was blocked dropped=";

// A pipe whose read end is drained on demand by a thread that keeps everything it reads.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    // The smallest pipe the kernel makes, so that the writer stalls early.
    fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    close_write();
    if (reader_.joinable()) reader_.join();
    close(fds_[0]);
  }
  int write_fd() const { return fds_[1]; }
  // Fills the pipe with `line` until it takes no more, as a reader who stopped reading leaves it.
  void fill(std::string_view line) {
    const int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    while (write(fds_[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    }
    fcntl(fds_[1], F_SETFL, flags);
  }
  void start_draining() {
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) {
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // Everything written, once the writing side is done.
  const std::string& finish() {
    close_write();
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  void close_write() {
    if (fds_[1] >= 0) close(fds_[1]), fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::string text_;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(text.substr(from, end - from));
  }
  EXPECT_EQ(from, text.size()) << "a line was cut";
  return lines;
}

// A reader that stops reading: the pipe and then the ring fill, further lines are dropped and
// counted without the caller waiting, a flush gives up at its deadline, and once the pipe is
// drained every queued line arrives whole and in order, followed by one line with the count.
TEST(LineQueue, StalledReaderDropsCountsAndReportsOnceDrained) {
  Pipe pipe;
  pipe.fill("filler\n");
  std::vector<std::string> accepted;
  std::uint64_t refused = 0;
  {
    LineQueue queue(pipe.write_fd(), 2048, false);
    const auto started = Clock::now();
    for (int i = 0; i < 400; ++i) {
      std::string line = "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
      if (queue.push(line)) {
        accepted.push_back(line.substr(0, line.size() - 1));
      } else {
        ++refused;
      }
    }
    EXPECT_LT(Clock::now() - started, 2s) << "push waited for the stalled reader";
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(queue.dropped(), refused);
    EXPECT_FALSE(queue.flush(Clock::now() + 100ms));

    pipe.start_draining();
    EXPECT_TRUE(queue.flush(Clock::now() + 10s));
    EXPECT_EQ(queue.dropped(), refused);
  }
  const std::vector<std::string> lines = split_lines(pipe.finish());
  std::vector<std::string> plain;
  std::vector<std::string> notices;
  for (const auto& line : lines) {
    if (line == "filler") continue;
    (line.find(kNotice) != std::string::npos ? notices : plain).push_back(line);
  }
  EXPECT_EQ(plain, accepted);
  ASSERT_EQ(notices.size(), 1u) << pipe.finish();
  EXPECT_TRUE(notices[0].ends_with(std::string(kNotice) + std::to_string(refused))) << notices[0];
}

// Lines of every length, wrapping around the end of the ring at every offset (the length
// header included), arrive unchanged; a line longer than the whole ring is dropped and told.
TEST(LineQueue, LinesWrapAroundTheRingAndOversizedOnesAreDropped) {
  Pipe pipe;
  pipe.start_draining();
  std::string expected;
  {
    LineQueue queue(pipe.write_fd(), 97, true);
    for (std::size_t len = 1; len <= 60; ++len) {
      for (int k = 0; k < 3; ++k) {
        std::string line(len - 1, static_cast<char>('a' + (len + k) % 26));
        line += '\n';
        ASSERT_TRUE(queue.push(line)) << "len " << len;
        expected += line;
        ASSERT_TRUE(queue.flush(Clock::now() + 5s));
      }
    }
    EXPECT_FALSE(queue.push(std::string(94, 'z') + "\n"));
    EXPECT_TRUE(queue.flush(Clock::now() + 5s));
    EXPECT_EQ(queue.dropped(), 1u);
  }
  const std::string out = pipe.finish();
  ASSERT_TRUE(out.starts_with(expected)) << out;
  const std::string notice = out.substr(expected.size());
  // With colour, like every other line of a coloured log.
  EXPECT_NE(notice.find("\x1b[33m WARN\x1b[0m log lines dropped while standard output was blocked"),
            std::string::npos)
      << notice;
  EXPECT_TRUE(notice.ends_with("=\x1b[0m1\n")) << notice;
}

// A line that takes exactly the room there is gets queued; one byte more does not. Both ways: the
// whole empty ring, starting at several places (the line wraps around its end), and the room
// left behind a line the writer holds while the pipe is full.
TEST(LineQueue, LineThatExactlyFillsTheRingIsQueued) {
  constexpr std::size_t kCapacity = 97;
  constexpr std::size_t kHeader = 4;  // a queued line costs its length plus four bytes
  const auto line = [](std::size_t bytes, char c) { return std::string(bytes - 1, c) + "\n"; };
  {
    Pipe pipe;
    pipe.start_draining();
    std::string expected;
    {
      LineQueue queue(pipe.write_fd(), kCapacity, false);
      for (std::size_t before = 1; before <= 40; before += 13) {
        ASSERT_TRUE(queue.push(line(before, 'a')));
        ASSERT_TRUE(queue.flush(Clock::now() + 5s));
        EXPECT_FALSE(queue.push(line(kCapacity - kHeader + 1, 'x'))) << before;
        EXPECT_TRUE(queue.push(line(kCapacity - kHeader, 'b'))) << before;
        ASSERT_TRUE(queue.flush(Clock::now() + 5s));
        expected += line(before, 'a') + line(kCapacity - kHeader, 'b');
      }
    }
    // The refused lines are told between the others.
    std::string out;
    for (const auto& l : split_lines(pipe.finish())) {
      if (l.find(kNotice) == std::string::npos) out += l + "\n";
    }
    EXPECT_EQ(out, expected);
  }
  {
    Pipe pipe;
    pipe.fill("filler\n");
    std::string expected;
    {
      LineQueue queue(pipe.write_fd(), kCapacity, false);
      const std::string held = line(20, 'h');
      ASSERT_TRUE(queue.push(held));
      const std::size_t room = kCapacity - (kHeader + held.size());
      EXPECT_FALSE(queue.push(line(room - kHeader + 1, 'x')));
      const std::string exact = line(room - kHeader, 'e');
      EXPECT_TRUE(queue.push(exact));
      EXPECT_FALSE(queue.push("\n"));
      EXPECT_EQ(queue.dropped(), 2u);
      pipe.start_draining();
      EXPECT_TRUE(queue.flush(Clock::now() + 10s));
      expected = held + exact;
    }
    std::string out = pipe.finish();
    out.erase(0, out.find_first_not_of("filler\n"));
    EXPECT_TRUE(out.starts_with(expected)) << out;
  }
}

// Threads logging at once: every line they queued arrives exactly once, whole, in each thread's
// order; every line refused is counted.
TEST(LineQueue, ConcurrentWritersLoseNothingTheyWereToldWasQueued) {
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  Pipe pipe;
  pipe.start_draining();
  std::vector<std::vector<int>> accepted(kThreads);
  std::uint64_t dropped = 0;
  {
    LineQueue queue(pipe.write_fd(), 16 * 1024, false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string line =
              "t" + std::to_string(t) + " " + std::to_string(i) + std::string(i % 200, '.') + "\n";
          if (queue.push(line)) accepted[t].push_back(i);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(queue.flush(Clock::now() + 10s));
    dropped = queue.dropped();
  }
  std::vector<std::vector<int>> seen(kThreads);
  std::uint64_t told = 0;
  for (const auto& line : split_lines(pipe.finish())) {
    if (const auto at = line.find(kNotice); at != std::string::npos) {
      told += std::stoull(line.substr(at + kNotice.size()));
      continue;
    }
    const int t = line[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    const int i = std::stoi(line.substr(3));
    EXPECT_EQ(line.size(), 3 + std::to_string(i).size() + i % 200) << line;
    seen[t].push_back(i);
  }
  std::uint64_t refused = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], accepted[t]) << "thread " << t;
    refused += kLines - accepted[t].size();
  }
  EXPECT_EQ(dropped, refused);
  EXPECT_EQ(told, refused);
}

// The caller's side costs no heap allocation per line, whether the line is queued or dropped.
TEST(LineQueue, PushAllocatesNothing) {
  Pipe pipe;
  pipe.fill("filler\n");
  LineQueue queue(pipe.write_fd(), 4096, false);
  const std::string line = std::string(100, 'a') + "\n";
  test::AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) queue.push(line);
  EXPECT_EQ(counter.stop(), 0);
  EXPECT_GT(queue.dropped(), 0u);
  pipe.start_draining();
  EXPECT_TRUE(queue.flush(Clock::now() + 10s));
}

}  // namespace
}  // namespace orvane::logging
