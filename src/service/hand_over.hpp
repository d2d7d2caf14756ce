#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/named_fd.hpp"
#include "service/notify.hpp"

// Where capture is kept while no sensor runs, so that the next start takes it over: the service
// manager's file descriptor store, or pins in a bpffs directory.
namespace orvane::service {

class Keeper {
 public:
  virtual ~Keeper() = default;
  // Keeps `fd` under `name` for the next start, in place of what was kept under that name.
  virtual Status keep(std::string_view name, int fd) = 0;
  // Keeps nothing more under `name`.
  virtual void forget(std::string_view name) = 0;
};

// The descriptors the service manager handed this process at its start (LISTEN_FDS, with their
// names from LISTEN_FDNAMES, when LISTEN_PID names this process), taken once: the variables are
// cleared. Empty when there are none. Call before anything opens a descriptor, or one of its
// own may stand where a handed one was said to be.
std::vector<NamedFd> take_listen_fds();

// The manager's file descriptor store, through its notify socket.
class FdStore final : public Keeper {
 public:
  explicit FdStore(Notifier& notifier) : notifier_(notifier) {}
  Status keep(std::string_view name, int fd) override;
  void forget(std::string_view name) override;

 private:
  Notifier& notifier_;
};

// Pins in a directory of a bpffs, which the pinned objects outlive.
class PinDir final : public Keeper {
 public:
  // Makes the directory (and those above it) when missing; fails when it is not on a bpffs.
  static Result<PinDir> open(std::string path);
  // What is pinned there now, by file name.
  std::vector<NamedFd> take() const;
  Status keep(std::string_view name, int fd) override;
  void forget(std::string_view name) override;

 private:
  explicit PinDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Unpins what `ours` names in `path`, then removes the directory when nothing else is left in
// it; an object nobody else holds goes with its pin (a link leaves its interface). Returns the
// names released.
Result<std::vector<std::string>> release_pins(const std::string& path,
                                              const std::function<bool(std::string_view)>& ours);

}  // namespace orvane::service
