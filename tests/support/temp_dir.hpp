#pragma once

#include <string>
#include <string_view>

namespace orvane::test {

// A fresh directory /tmp/orvane-test-XXXXXX (mode 0700), removed with everything in it when the
// object goes. Every file a test writes lives in one, so parallel tests never share a name.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
};

}  // namespace orvane::test
