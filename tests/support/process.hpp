#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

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

// A started child whose output is read line by line; killed when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Env& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Waits until standard output holds `needle` (true) or the time runs out (false).
  bool wait_for_stdout(const std::string& needle, int timeout_ms);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Reaps the child if it has ended, collecting the rest of its output.
  std::optional<int> poll_exit();
  // Sends SIGKILL and reaps the child; returns what it wrote.
  ProcessResult kill_and_wait();

 private:
  void pump(int timeout_ms);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

}  // namespace orvane::test
