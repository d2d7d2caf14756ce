#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvane::test {

// One event line of the development collector's record.
struct Received {
  std::uint64_t number = 0;
  std::string conn;  // the client's address and port: one value per connection
  std::string signature;
  std::string body;
};

// The event lines of a devgate record file, in arrival order; a line of any other form is a
// test failure.
std::vector<Received> read_record(const std::string& path);

// Where orvane-devgate runs and records.
struct DevgateSite {
  std::string listen = "127.0.0.1:0";  // port 0: a free one
  std::string record{};                  // appended to; empty: a file of its own
  std::vector<std::string> prefix{};     // runs it under this, e.g. NetnsPair::in_sensor({})
};

// A running orvane-devgate (--quiet) with `args` added (--hold-ms, --answer, --tls-cert...) and
// `secret` handed over as ORVANE_HMAC_SECRET, started and waited for until it listens.
class Devgate {
 public:
  // Throws std::runtime_error when it does not come to listen.
  explicit Devgate(std::vector<std::string> args, std::string secret = "s3cret",
                   DevgateSite site = {});

  std::string url() const { return url_; }  // "http://127.0.0.1:PORT" (https with --tls-cert)
  const std::string& record_path() const { return record_; }
  std::vector<Received> received() const { return read_record(record_); }
  // Waits until standard output holds `needle`: rejected requests are printed there.
  bool wait_for_output(const std::string& needle, int timeout_ms) {
    return child_->wait_for_stdout(needle, timeout_ms);
  }
  // Kills it at once, like a crash: what it holds is never answered.
  void kill() { child_->kill_and_wait(); }
  int pid() const { return child_->pid(); }
  Child& child() { return *child_; }

 private:
  std::unique_ptr<TempDir> own_dir_;
  std::string record_;
  std::string url_;
  std::unique_ptr<Child> child_;
};

}  // namespace orvane::test
