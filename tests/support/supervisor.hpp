#pragma once

#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/process.hpp"

namespace orvane::test {

// A service manager of the tests' own for a Type=notify service with a file descriptor store,
// speaking what systemd speaks (never systemd itself): it reads the service's notify socket
// (READY=1, STATUS=, FDSTORE=1 with the descriptors attached, FDNAME=, FDSTOREREMOVE=1) and hands
// what it stores to the next start (LISTEN_FDS, LISTEN_FDNAMES, LISTEN_PID). Like systemd, it
// keeps a descriptor stored under a name until it is removed or the service stops for good, and
// stores a kernel object once however often it is sent.
//
//   test::Supervisor sup(rig.dir().path("notify"));
//   rig.also_pump([&] { sup.pump(); });
//   rig.start_sensor({.args = {"--hand-over", "fdstore"}, .env = sup.env(),
//                     .listen_fds = sup.fds()});
class Supervisor {
 public:
  // Binds the notify socket at `path`.
  explicit Supervisor(std::string path);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The environment of a start: NOTIFY_SOCKET, and LISTEN_FDNAMES when something is stored.
  Env env() const;
  // The stored descriptors, in the order of LISTEN_FDNAMES.
  std::vector<int> fds() const;
  std::vector<std::string> names() const;
  // The descriptor stored under `name`; -1 when none.
  int fd(const std::string& name) const;

  // Reads every message waiting on the socket and acts on it.
  void pump();
  // The messages read so far, each as it came (the descriptors aside).
  const std::vector<std::string>& messages() const { return messages_; }

  // The service stopped for good: the store is closed.
  void close_store() { stored_.clear(); }

 private:
  struct Stored {
    std::string name;
    UniqueFd fd;
  };
  void store(const std::string& name, UniqueFd fd);

  std::string path_;
  UniqueFd socket_;
  std::vector<Stored> stored_;
  std::vector<std::string> messages_;
};

}  // namespace orvane::test
