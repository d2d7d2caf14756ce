/*
 * Carries open descriptors from one run of the process to the next, through the service manager's
 * store or through pins in a bpffs directory. At start, take_listen_fds and PinDir::take turn what
 * was kept into named descriptors that the caller owns. Later, keep puts a descriptor under a name
 * by removing the old entry first, then adding the new one. A PinDir comes from open, which has
 * checked the filesystem, so its other methods don't check again.
 */
#include "service/hand_over.hpp"

#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace orvane::service {
namespace {

// Makes `path` and the directories above it that are missing.
Status make_directories(const std::string& path) {
  // Searching from index 1 skips the root slash. For /a/b the prefixes are /a, then, with no slash
  // left, the whole path, which ends the loop.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::with_cause("cannot make " + part, system_error_text(errno));
    }
    if (slash == std::string::npos) return {};
  }
}

// The names of the entries of directory `path`, or the error.
Result<std::vector<std::string>> entries(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) return Error::with_cause("cannot read " + path, system_error_text(errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

}  // namespace

std::vector<NamedFd> take_listen_fds() {
  char** names = nullptr;
  // Checks LISTEN_PID, marks the descriptors close-on-exec and clears the variables.
  const int n = sd_listen_fds_with_names(1, &names);
  std::vector<NamedFd> fds;
  for (int i = 0; i < n; ++i) {
    // Handed descriptors are numbered without gaps from SD_LISTEN_FDS_START, which is 3, so
    // names[1] belongs to descriptor 4.
    const int fd = SD_LISTEN_FDS_START + i;
    // A count that names descriptors which are not open takes nobody else's.
    if (::fcntl(fd, F_GETFD) < 0) continue;
    fds.push_back({names != nullptr && names[i] != nullptr ? names[i] : "", UniqueFd(fd)});
  }
  // The array and the strings in it were allocated for the caller, who must free both.
  if (names != nullptr) {
    for (int i = 0; i < n; ++i) std::free(names[i]);
    std::free(names);
  }
  return fds;
}

// Success means only that the Notifier reported no failure: without a notify socket it sends
// nothing and still returns true.
Status FdStore::keep(std::string_view name, int fd) {
  // One name holds one descriptor: what it held before goes first.
  if (!notifier_.unstore(name) || !notifier_.store(name, fd)) {
    return Error::with_cause(fmt::format("cannot hand {} to the service manager's store", name),
                             system_error_text(errno));
  }
  return {};
}

void FdStore::forget(std::string_view name) { (void)notifier_.unstore(name); }

Result<PinDir> PinDir::open(std::string path) {
  if (Status s = make_directories(path); !s) return std::move(s).error();
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) {
    return Error::with_cause("cannot look at " + path, system_error_text(errno));
  }
  // mkdir works on other filesystems too, but BPF objects can be pinned only on a bpffs, so this
  // fails here rather than at the first keep.
  if (fs.f_type != BPF_FS_MAGIC) {
    return Error(path + " is not on a bpffs (mount -t bpf bpf /sys/fs/bpf)")
        .context("cannot pin capture in " + path);
  }
  return PinDir(std::move(path));
}

std::vector<NamedFd> PinDir::take() const {
  std::vector<NamedFd> fds;
  auto names = entries(path_);
  // A directory that can't be read counts as nothing kept, not as an error.
  if (!names) return fds;
  for (std::string& name : *names) {
    // This opens a new descriptor and leaves the pin in place; an entry that can't be opened is
    // skipped.
    UniqueFd fd(bpf_obj_get((path_ + "/" + name).c_str()));
    if (fd) fds.push_back({std::move(name), std::move(fd)});
  }
  return fds;
}

Status PinDir::keep(std::string_view name, int fd) {
  const std::string pin = path_ + "/" + std::string(name);
  // Pinning fails on a name that exists, so the old pin goes first; ENOENT just means there was
  // none. If pinning then fails, the name holds nothing.
  if (::unlink(pin.c_str()) != 0 && errno != ENOENT) {
    return Error::with_cause("cannot replace the pin " + pin, system_error_text(errno));
  }
  if (bpf_obj_pin(fd, pin.c_str()) != 0) {
    return Error::with_cause("cannot pin " + pin, system_error_text(errno));
  }
  return {};
}

void PinDir::forget(std::string_view name) {
  (void)::unlink((path_ + "/" + std::string(name)).c_str());
}

Result<std::vector<std::string>> release_pins(const std::string& path,
                                              const std::function<bool(std::string_view)>& ours) {
  auto names = entries(path);
  if (!names) return std::move(names).error();
  std::vector<std::string> released;
  bool others = false;
  for (const std::string& name : *names) {
    if (!ours(name)) {
      others = true;
      continue;
    }
    const std::string pin = path + "/" + name;
    // A failure ends the work at once, and pins already removed stay removed.
    if (::unlink(pin.c_str()) != 0) {
      return Error::with_cause("cannot remove the pin " + pin, system_error_text(errno));
    }
    released.push_back(name);
  }
  // rmdir takes only an empty directory, so it isn't tried when a foreign entry was seen.
  if (!others && ::rmdir(path.c_str()) != 0) {
    return Error::with_cause("cannot remove " + path, system_error_text(errno));
  }
  return released;
}

}  // namespace orvane::service
