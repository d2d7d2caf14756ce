#include "logging/line_queue.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file.hpp"
#include "logging/log.hpp"

namespace orvane::logging {
namespace {

constexpr std::size_t kHeader = sizeof(std::uint32_t);
constexpr std::string_view kDroppedMessage = "log lines dropped while standard output was blocked";

std::int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// A failed write is told on standard error and otherwise ignored: logging never stops the
// program.
void report_failure(int err) {
  char msg[160];
  const int len = std::snprintf(msg, sizeof msg, "log output failed: %s\n", std::strerror(err));
  if (len > 0) (void)write_all(STDERR_FILENO, std::string_view(msg, static_cast<std::size_t>(len)));
}

// Writes both parts with one writev, going on after a partial or interrupted one.
int write_parts(int fd, iovec* parts, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts, --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

LineQueue::LineQueue(int fd, std::size_t capacity, bool colour)
    : fd_(fd),
      capacity_(std::max(capacity, kHeader + 1)),
      colour_(colour),
      pid_(::getpid()),
      ring_(std::make_unique<char[]>(capacity_)) {
  notice_.reserve(256);
  writer_ = std::thread([this] { run(); });
}

LineQueue::~LineQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  writer_.join();
}

bool LineQueue::push(std::string_view line) {
  // A forked child has no writer thread (fork copies only the caller's): it writes at once.
  if (::getpid() != pid_) {
    write_text(line);
    return true;
  }
  bool queued;
  {
    std::lock_guard lock(mutex_);
    const std::size_t need = kHeader + line.size();
    queued = need <= capacity_ - (head_ - tail_);
    if (queued) {
      const auto len = static_cast<std::uint32_t>(line.size());
      copy_in(head_, &len, kHeader);
      copy_in(head_ + kHeader, line.data(), line.size());
      head_ += need;
    } else {
      ++dropped_;
      ++unreported_;
    }
  }
  work_.notify_one();
  return queued;
}

bool LineQueue::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Everything queued before this call, and the count of what was dropped; lines queued
  // meanwhile by others do not hold it up.
  const std::uint64_t target = head_;
  return idle_.wait_until(lock, deadline,
                          [&] { return tail_ >= target && !busy_ && unreported_ == 0; });
}

std::uint64_t LineQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void LineQueue::copy_in(std::uint64_t pos, const void* data, std::size_t n) {
  const std::size_t at = pos % capacity_;
  const std::size_t first = std::min(n, capacity_ - at);
  std::memcpy(ring_.get() + at, data, first);
  std::memcpy(ring_.get(), static_cast<const char*>(data) + first, n - first);
}

void LineQueue::copy_out(std::uint64_t pos, void* data, std::size_t n) const {
  const std::size_t at = pos % capacity_;
  const std::size_t first = std::min(n, capacity_ - at);
  std::memcpy(data, ring_.get() + at, first);
  std::memcpy(static_cast<char*>(data) + first, ring_.get(), n - first);
}

// The bytes of a queued line are the writer's alone until tail_ moves past them, so they are
// written without the lock.
void LineQueue::write_record(std::uint64_t pos, std::uint32_t len) {
  const std::size_t at = pos % capacity_;
  const std::size_t first = std::min<std::size_t>(len, capacity_ - at);
  iovec parts[2] = {{ring_.get() + at, first}, {ring_.get(), len - first}};
  if (const int err = write_parts(fd_, parts, first < len ? 2 : 1); err != 0) report_failure(err);
}

void LineQueue::write_text(std::string_view text) {
  iovec part{const_cast<char*>(text.data()), text.size()};
  if (const int err = write_parts(fd_, &part, 1); err != 0) report_failure(err);
}

void LineQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || head_ != tail_ || unreported_ > 0; });
    if (stopping_) return;
    busy_ = true;
    if (head_ != tail_) {
      std::uint32_t len = 0;
      copy_out(tail_, &len, kHeader);
      const std::uint64_t pos = tail_ + kHeader;
      lock.unlock();
      write_record(pos, len);
      lock.lock();
      tail_ = pos + len;
    }
    // Writing works again and the backlog is down to half: say what was lost meanwhile.
    if (unreported_ > 0 && head_ - tail_ <= capacity_ / 2) {
      const std::uint64_t count = std::exchange(unreported_, 0);
      lock.unlock();
      notice_.clear();
      const Field fields[] = {{"dropped", count}};
      format_line(notice_, now_micros(), Level::Warn, kDroppedMessage, fields, colour_);
      write_text(notice_);
      lock.lock();
    }
    busy_ = false;
    idle_.notify_all();
  }
}

}  // namespace orvane::logging
