#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/wait.hpp"

namespace orvane::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Environment for a child: starts from a minimal PATH and adds `vars` (and the sanitizer settings
// *SAN_OPTIONS of this process, when set).
using Env = std::map<std::string, std::string>;

// Runs `argv` with exactly `env` as its environment and waits for it, collecting both outputs.
ProcessResult run_process(const std::vector<std::string>& argv, const Env& env,
                          int timeout_ms = 10000);

// The lines of a file another process is appending to, each without its newline. A last line
// still being written (no newline yet) is left out: a reader can see a write half done.
std::vector<std::string> complete_lines(const std::string& path);

// What becomes of the read end of a child's standard output pipe.
enum class StdoutPipe {
  read,    // read into out() while the test waits on the child
  held,    // kept here unread from the start, for take_stdout(): writes stall once it is full
  closed,  // closed before the child starts: its writes fail with EPIPE
};

// A started child whose output is read line by line; killed when destroyed. Its standard input
// is /dev/null.
//
// The child gets SIGKILL when the thread that started it ends, so a test that crashes or is
// killed leaves nothing running: start children from the test's own thread, not from a helper
// thread that ends before them. (A program that changes its user, such as setpriv, drops that
// setting unless told to keep it: `setpriv --pdeathsig=keep`.)
//
// Output is read only while the test calls into the child (wait_for_stdout, pump, wait_exit...):
// a child that writes much must be pumped, or it blocks on a full pipe.
class Child {
 public:
  // `listen_fds`: descriptors handed to the child as a service manager hands them, at 3, 4, ...
  // in this order, with LISTEN_FDS and LISTEN_PID (the child's own pid) set; `env` brings
  // LISTEN_FDNAMES.
  Child(const std::vector<std::string>& argv, const Env& env,
        StdoutPipe stdout_pipe = StdoutPipe::read, const std::vector<int>& listen_fds = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Waits until standard output holds `needle` (true) or the time runs out (false).
  bool wait_for_stdout(const std::string& needle, int timeout_ms);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Reads what the child writes for up to `timeout_ms` (returns at the first read).
  void pump(int timeout_ms);
  // Whether any of its output pipes is still open here.
  bool output_open() const { return out_fd_ || err_fd_; }
  // Hands over the read end of the standard output pipe; from then on nothing here reads it
  // (out() keeps what was read before). Hold it unread to stall the child's writes, or close it
  // to make them fail. Empty when the child has already closed its output, or when it was
  // closed from the start.
  UniqueFd take_stdout();

  // Reaps the child if it has ended, collecting the rest of its output.
  std::optional<int> poll_exit();
  // Waits up to `timeout_ms` for the child to end, reading its output meanwhile.
  std::optional<int> wait_exit(int timeout_ms);
  // Sends `signal`; false when the child has already been reaped.
  bool signal(int signal);
  // Sends `signal` and waits up to `timeout_ms` for the child to end; a child still running then
  // gets SIGKILL (status 137). Returns its status and everything it wrote.
  ProcessResult stop(int signal, int timeout_ms);
  // Sends SIGKILL and reaps the child; returns what it wrote.
  ProcessResult kill_and_wait();
  // Its status (-1 while it runs) and what it wrote so far.
  ProcessResult result() const;

 private:
  int pid_ = -1;
  UniqueFd out_fd_;   // read by pump
  UniqueFd held_fd_;  // StdoutPipe::held: never read here
  UniqueFd err_fd_;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

}  // namespace orvane::test
