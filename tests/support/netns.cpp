#include "support/netns.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/process.hpp"

namespace orvane::test {
namespace {

std::vector<std::string> prefixed(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/ip", "netns", "exec", ns});
  return argv;
}

// Starts a process that removes the two namespaces once `pipe_write` is closed: by the
// destructor, or by the kernel when this process ends in any way. It runs in a session of its
// own so that a signal to the test's process group spares it. -1 when it cannot start.
pid_t start_keeper(const std::string& a, const std::string& b, UniqueFd& pipe_write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  UniqueFd read_end(fds[0]);
  pipe_write = UniqueFd(fds[1]);
  const UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  const char* argv[] = {"/bin/sh",
                        "-c",
                        "cat >/dev/null; exec /bin/bash \"$1\" del \"$2\" \"$3\"",
                        "orvane-netns-keeper",
                        ORVANE_NETNS_SCRIPT,
                        a.c_str(),
                        b.c_str(),
                        nullptr};
  const char* envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (dup2(read_end.get(), 0) == 0 && dup2(devnull.get(), 1) == 1 &&
        dup2(devnull.get(), 2) == 2) {
      execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    }
    _exit(127);
  }
  if (pid < 0) pipe_write.reset();
  return pid;
}

}  // namespace

NetnsPair::NetnsPair() {
  static std::atomic<int> counter{0};
  const std::string id = std::to_string(getpid()) + "-" + std::to_string(counter++);
  sensor_ns_ = "orv-s-" + id;
  peer_ns_ = "orv-p-" + id;
  keeper_ = start_keeper(sensor_ns_, peer_ns_, keeper_pipe_);
  if (keeper_ < 0) {
    error_ = "cannot start the namespaces' keeper";
    return;
  }
  const ProcessResult r =
      run_process({"/bin/bash", ORVANE_NETNS_SCRIPT, "pair", sensor_ns_, peer_ns_}, {});
  ok_ = r.status == 0;
  if (!ok_) error_ = "cannot set the namespaces up: " + r.err;
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace takes its end of the veth pair, and so the pair, with it.
  keeper_pipe_.reset();
  if (keeper_ > 0) {
    while (waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool NetnsPair::relink() const {
  return run_process({"/bin/bash", ORVANE_NETNS_SCRIPT, "link", sensor_ns_, peer_ns_}, {}).status ==
         0;
}

std::vector<std::string> NetnsPair::in_sensor(std::vector<std::string> argv) const {
  return prefixed(sensor_ns_, std::move(argv));
}

std::vector<std::string> NetnsPair::in_peer(std::vector<std::string> argv) const {
  return prefixed(peer_ns_, std::move(argv));
}

bool NetnsPair::xdp_attached() const {
  const ProcessResult r =
      run_process({"/usr/bin/ip", "-n", sensor_ns_, "-d", "link", "show", kSensorIf}, {});
  return r.out.find("xdp") != std::string::npos;
}

}  // namespace orvane::test
