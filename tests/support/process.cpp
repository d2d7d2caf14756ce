#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace orvane::test {
namespace {

// Everything the child needs is built before fork: a forked copy of a threaded process may only
// make system calls until it execs.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, bool close_stdout,
            UniqueFd& out_fd, UniqueFd& err_fd, const std::vector<int>& listen_fds) {
  int out_pipe[2], err_pipe[2], report[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  // Carries errno back when exec fails; closed by a successful exec.
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  UniqueFd report_read(report[0]), report_write(report[1]);
  const UniqueFd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  env_strings.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // A sanitizer build's settings (where reports go) reach every child as well.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !env.contains(name)) {
      env_strings.push_back(std::string(name) + "=" + value);
    }
  }
  // LISTEN_PID names the child, known only after the fork: room for its digits now.
  std::size_t pid_digits = 0;
  if (!listen_fds.empty()) {
    env_strings.push_back("LISTEN_FDS=" + std::to_string(listen_fds.size()));
    env_strings.push_back("LISTEN_PID=" + std::string(20, '\0'));
    pid_digits = env_strings.size() - 1;
  }
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<int> moved(listen_fds.size(), -1);

  if (close_stdout) out_read.reset();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Dies with its parent; a parent already gone before the setting took hold shows as a
    // different parent process.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    int report_fd = report_write.get();
    // Standard streams first: their sources may stand where the handed descriptors go.
    bool placed = dup2(devnull.get(), 0) == 0 && dup2(out_write.get(), 1) == 1 &&
                  dup2(err_write.get(), 2) == 2;
    if (placed && !listen_fds.empty()) {
      // Out of the way of 3, 4, ... first, so that none is overwritten before it is moved; the
      // copies close at exec.
      const int above = 3 + static_cast<int>(listen_fds.size());
      report_fd = fcntl(report_fd, F_DUPFD_CLOEXEC, above);
      for (std::size_t i = 0; i < listen_fds.size(); ++i) {
        moved[i] = fcntl(listen_fds[i], F_DUPFD_CLOEXEC, above);
      }
      // dup2 leaves the new descriptor open across exec.
      for (std::size_t i = 0; placed && i < listen_fds.size(); ++i) {
        placed = moved[i] >= 0 && dup2(moved[i], 3 + static_cast<int>(i)) >= 0;
      }
      char* digits = envp[pid_digits] + std::strlen("LISTEN_PID=");
      char reversed[20];
      int n = 0;
      for (pid_t v = getpid(); v > 0 && n < 20; v /= 10) reversed[n++] = char('0' + v % 10);
      for (int k = 0; k < n; ++k) digits[k] = reversed[n - 1 - k];
    }
    if (placed) execve(args[0], args.data(), envp.data());
    const int error = errno;
    (void)!write(report_fd, &error, sizeof error);
    _exit(127);
  }
  report_write.reset();
  int error = 0;
  ssize_t n;
  while ((n = read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == sizeof error) {
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("spawn of " + argv[0] + " failed: " + std::strerror(error));
  }
  out_fd = std::move(out_read);
  err_fd = std::move(err_read);
  return pid;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const Env& env, int timeout_ms) {
  Child child(argv, env);
  child.wait_exit(timeout_ms);
  return child.kill_and_wait();  // only collects the output when it has ended
}

Child::Child(const std::vector<std::string>& argv, const Env& env, StdoutPipe stdout_pipe,
             const std::vector<int>& listen_fds) {
  UniqueFd out;
  pid_ = spawn(argv, env, stdout_pipe == StdoutPipe::closed, out, err_fd_, listen_fds);
  (stdout_pipe == StdoutPipe::held ? held_fd_ : out_fd_) = std::move(out);
}

Child::~Child() {
  if (!status_ && pid_ > 0) kill_and_wait();
}

void Child::pump(int timeout_ms) {
  if (!out_fd_ && !err_fd_) return;
  pollfd fds[2] = {{out_fd_.get(), POLLIN, 0}, {err_fd_.get(), POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  char buf[4096];
  UniqueFd* fdp[2] = {&out_fd_, &err_fd_};
  std::string* sink[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (!*fdp[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(fdp[i]->get(), buf, sizeof buf);
    if (n > 0) {
      sink[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      fdp[i]->reset();
    }
  }
}

UniqueFd Child::take_stdout() { return std::move(held_fd_ ? held_fd_ : out_fd_); }

bool Child::wait_for_stdout(const std::string& needle, int timeout_ms) {
  const auto found = [&] { return out_.find(needle) != std::string::npos; };
  const std::chrono::milliseconds timeout(timeout_ms);
  // A pump returns at the first output, so it may take all the time left.
  wait_until([&] { return found() || !output_open(); }, timeout, timeout,
             [&](std::chrono::milliseconds left) { pump(static_cast<int>(left.count())); });
  return found();
}

std::optional<int> Child::poll_exit() {
  if (!status_) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) != pid_) return std::nullopt;
    status_ = decode_status(raw);
  }
  // The pipes may still hold output; read until both reach end of file.
  for (int i = 0; i < 100 && (out_fd_ || err_fd_); ++i) pump(20);
  return status_;
}

std::optional<int> Child::wait_exit(int timeout_ms) {
  const auto read_output = [&](std::chrono::milliseconds most) {
    // Output closed before the end: only the exit is left to wait for.
    if (output_open()) {
      pump(static_cast<int>(most.count()));
    } else {
      std::this_thread::sleep_for(std::min(most, std::chrono::milliseconds(5)));
    }
  };
  wait_until([&] { return poll_exit().has_value(); }, std::chrono::milliseconds(timeout_ms),
             std::chrono::milliseconds(20), read_output);
  return status_;
}

bool Child::signal(int signal) { return !status_ && ::kill(pid_, signal) == 0; }

ProcessResult Child::stop(int signal, int timeout_ms) {
  if (!status_ && signal != SIGKILL) {
    Child::signal(signal);
    wait_exit(timeout_ms);
  }
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = decode_status(raw);
  }
  for (int i = 0; i < 20 && (out_fd_ || err_fd_); ++i) pump(50);
  return result();
}

ProcessResult Child::kill_and_wait() { return stop(SIGKILL, 0); }

ProcessResult Child::result() const {
  ProcessResult r;
  r.status = status_.value_or(-1);
  r.out = out_;
  r.err = err_;
  return r;
}

std::vector<std::string> complete_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(text.substr(from, end - from));
  }
  return lines;
}

}  // namespace orvane::test
