#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Complete log lines on their way to a file descriptor, written by a thread of their own so
// that a reader who stops reading never holds up the threads that log.
namespace orvane::logging {

class LineQueue {
 public:
  // Room is one byte ring of `capacity` bytes, taken (and touched, so resident memory does not
  // creep up later) here once; a queued line costs its length plus four bytes. Lines from the
  // queue's own notice are formatted with or without colour as `colour` says.
  LineQueue(int fd, std::size_t capacity, bool colour);
  // Stops the writer after the line it is writing; lines still queued are not written.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues one line (its line feed included), later written with one write. A line for which
  // there is no room now, or that is longer than the whole ring, is dropped and counted (false).
  // Once the backlog has drained to half the ring, one Warn line tells how many went since the
  // last such line.
  bool push(std::string_view line);

  // Waits until every line queued so far, and the line telling of dropped ones, has been written
  // (true) or `deadline` passes (false).
  bool flush(std::chrono::steady_clock::time_point deadline);

  // Lines dropped since construction.
  std::uint64_t dropped() const;

 private:
  void run();
  void copy_in(std::uint64_t pos, const void* data, std::size_t n);
  void copy_out(std::uint64_t pos, void* data, std::size_t n) const;
  void write_record(std::uint64_t pos, std::uint32_t len);
  void write_text(std::string_view text);

  const int fd_;
  const std::size_t capacity_;
  const bool colour_;
  const pid_t pid_;  // the process whose thread writes
  std::unique_ptr<char[]> ring_;
  std::string notice_;  // the dropped-lines line, formatted in reserved room

  mutable std::mutex mutex_;
  std::condition_variable work_;  // a line was queued, or stop
  std::condition_variable idle_;  // the writer has caught up
  // Byte positions since the start; the ring index is the position modulo the capacity.
  std::uint64_t head_ = 0;  // where the next line goes
  std::uint64_t tail_ = 0;  // the oldest line not yet written
  bool busy_ = false;       // a write is in progress outside the lock
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_ = 0;
  std::thread writer_;  // last: starts once everything above exists
};

}  // namespace orvane::logging
