#include "support/trust.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace orvane::test {

void write_bundle_with(const std::string& path, const std::string& extra) {
  std::ifstream system(kSystemBundle, std::ios::binary);
  std::ifstream added(extra, std::ios::binary);
  std::ofstream out(path, std::ios::binary);
  out << system.rdbuf() << "\n" << added.rdbuf();
}

int run_trusting(const std::string& bundle, const std::function<int()>& fn) {
  int result = 0;
  std::thread worker([&] {
    // A new mount namespace is the calling thread's alone, and so are the threads it starts.
    if (unshare(CLONE_NEWNS) != 0) {
      result = 121;
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      result = 122;
    } else if (mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
      result = 123;
    } else {
      result = fn();
    }
  });
  worker.join();
  return result;
}

void make_self_signed(const std::string& cert, const std::string& key, const std::string& name,
                      const std::vector<std::string>& extensions) {
  std::vector<std::string> argv{"/usr/bin/openssl",
                                "req",
                                "-x509",
                                "-newkey",
                                "ec",
                                "-pkeyopt",
                                "ec_paramgen_curve:prime256v1",
                                "-nodes",
                                "-keyout",
                                key,
                                "-out",
                                cert,
                                "-days",
                                "1",
                                "-subj",
                                "/CN=" + name};
  for (const std::string& ext : extensions) {
    argv.push_back("-addext");
    argv.push_back(ext);
  }
  const ProcessResult r = run_process(argv, {}, 20000);
  if (r.status != 0) throw std::runtime_error("openssl req failed: " + r.err);
}

}  // namespace orvane::test
