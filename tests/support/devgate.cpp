#include "support/devgate.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace orvane::test {

std::vector<Received> read_record(const std::string& path) {
  static const std::regex event(R"(^event (\d+) conn=(\S+) sig=(\S*) body=(.*)$)");
  std::vector<Received> out;
  for (const std::string& line : complete_lines(path)) {
    std::smatch m;
    if (!std::regex_match(line, m, event)) {
      ADD_FAILURE() << "unexpected record line: " << line;
      continue;
    }
    out.push_back({std::stoull(m[1]), m[2], m[3], m[4]});
  }
  return out;
}

Devgate::Devgate(std::vector<std::string> args, std::string secret, DevgateSite site)
    : record_(std::move(site.record)) {
  if (record_.empty()) {
    own_dir_ = std::make_unique<TempDir>();
    record_ = own_dir_->path("record");
  }
  std::vector<std::string> argv = std::move(site.prefix);
  for (std::string arg : {std::string(ORVANE_DEVGATE_BIN), std::string("--listen"), site.listen,
                          std::string("--quiet"), std::string("--record"), record_}) {
    argv.push_back(std::move(arg));
  }
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<Child>(argv, Env{{"ORVANE_HMAC_SECRET", std::move(secret)}});
  static const std::regex listening(R"(listening on (https?://\S+)\n)");
  std::smatch m;
  if (!child_->wait_for_stdout("\n", 10000) || !std::regex_search(child_->out(), m, listening)) {
    throw std::runtime_error("orvane-devgate did not start: " + child_->out() + child_->err());
  }
  url_ = m[1];
}

}  // namespace orvane::test
