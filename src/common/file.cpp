#include "common/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/unique_fd.hpp"

namespace orvane {
namespace {

// Appends what is left to read from `fd` to `data`, as long as `data` stays within `limit`.
// Returns 0, EFBIG when more was there, or the errno value of the read that failed.
int read_rest(const UniqueFd& fd, std::string& data, std::size_t limit) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (data.size() + static_cast<std::size_t>(n) > limit) return EFBIG;
    data.append(chunk, static_cast<std::size_t>(n));
  }
}

const char* kind_name(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    case S_IFIFO:
      return "FIFO";
    case S_IFSOCK:
      return "socket";
    default:
      return "unknown kind";
  }
}

std::string too_large(std::size_t limit, std::string_view what) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  return fmt::format(
      "larger than the {} limit for {}",
      limit % kMiB == 0 ? fmt::format("{} MiB", limit / kMiB) : fmt::format("{}-byte", limit),
      what);
}

// Why a file of this kind and size is not read; empty when it is read.
std::string refusal(const struct stat& st, std::size_t limit, std::string_view what) {
  if (S_ISDIR(st.st_mode)) return system_error_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return fmt::format("not a regular file ({})", kind_name(st.st_mode));
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return too_large(limit, what);
  return {};
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error(system_error_text(errno));
  std::string data;
  if (const int err = read_rest(fd, data, data.max_size())) return Error(system_error_text(err));
  return data;
}

Result<std::string> read_regular_file(const std::string& path, std::size_t limit,
                                      std::string_view what) {
  // Looked at before opening: opening a device can act on it (a watchdog starts counting).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error(system_error_text(errno));
  if (std::string why = refusal(st, limit, what); !why.empty()) return Error(std::move(why));
  // Non-blocking, in case the path was swapped for a FIFO since: its open would wait for a
  // writer. The kind is checked again on what was opened.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Error(system_error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return Error(system_error_text(errno));
  if (std::string why = refusal(st, limit, what); !why.empty()) return Error(std::move(why));

  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  // The file may have grown since fstat.
  if (const int err = read_rest(fd, data, limit)) {
    return Error(err == EFBIG ? too_large(limit, what) : system_error_text(err));
  }
  return data;
}

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace orvane
