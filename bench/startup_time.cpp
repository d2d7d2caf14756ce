// Start-up time of the sensor: from just before exec to the moment its standard output holds
// NEEDLE, over RUNS runs, each ended with SIGKILL (the sensor has no orderly shutdown). Runs the
// command inside network namespace NS (its /var/run/netns file) so the namespace switch is not
// part of the figure. Prints one time per line, in milliseconds.
//
//   startup_time NS RUNS NEEDLE -- COMMAND [ARGS...]
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTimeoutMs = 5000;
constexpr int kMaxRuns = 200;

// Milliseconds until `needle` appears on `fd`, or a negative value on time-out or EOF.
double wait_for(int fd, const std::string& needle, Clock::time_point start) {
  std::string out;
  char buf[4096];
  const auto deadline = start + std::chrono::milliseconds(kTimeoutMs);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return -1;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find(needle) != std::string::npos) {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: startup_time NS RUNS NEEDLE -- COMMAND [ARGS...]\n");
    return 2;
  }
  const std::string ns_path = std::string("/var/run/netns/") + argv[1];
  const int runs = std::clamp(std::atoi(argv[2]), 1, kMaxRuns);
  const std::string needle = argv[3];
  char** command = argv + 5;

  const int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
    std::perror("startup_time: setns");
    return 1;
  }
  close(ns);
  for (int i = 0; i < runs; ++i) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      execv(command[0], command);
      _exit(127);
    }
    close(pipe_fds[1]);
    const double ms = pid > 0 ? wait_for(pipe_fds[0], needle, start) : -1;
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(pipe_fds[0]);
    if (ms < 0) {
      std::fprintf(stderr, "startup_time: run %d did not reach the line\n", i + 1);
      return 1;
    }
    std::printf("%.3f\n", ms);
    std::fflush(stdout);
    // The XDP link goes with the killed process; give the kernel a moment to release it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
