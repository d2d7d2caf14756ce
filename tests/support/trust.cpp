/*
 * Makes test certificates by running a shell script, and lets a function run with a different CA
 * bundle in place. A test makes a certificate, joins it to the system's bundle with
 * write_bundle_with, and passes the result to run_trusting.
 */
#include "support/trust.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/process.hpp"

#include "support/process.hpp"

namespace orvane::test {
namespace {

void run_certs_script(std::vector<std::string> args) {
  // Two entries go in front, so args[2] in the error below is the script's subcommand, such as
  // "authority".
  args.insert(args.begin(), {"/bin/bash", ORVANE_CERTS_SCRIPT});
  const ProcessResult r = run_process(args, {}, 20000);
  if (r.status != 0) throw std::runtime_error("test-certs.sh " + args[2] + " failed: " + r.err);
}

}  // namespace

Certificates make_authority(const std::string& dir) {
  run_certs_script({"authority", dir});
  return {dir + "/cert.pem", dir + "/key.pem", dir + "/ca.pem"};
}

Certificates make_self_signed(const std::string& dir, const std::string& name,
                              const std::string& alt_names) {
  run_certs_script({"self-signed", dir, name, alt_names});
  // A self-signed certificate is its own authority, so `ca` names the same file as `cert`.
  return {dir + "/cert.pem", dir + "/key.pem", dir + "/cert.pem"};
}

void write_bundle_with(const std::string& path, const std::string& extra) {
  std::ifstream system(kSystemBundle, std::ios::binary);
  std::ifstream added(extra, std::ios::binary);
  std::ofstream out(path, std::ios::binary);
  // The newline keeps the added PEM header at the start of a line even if the system's bundle does
  // not end with one.
  out << system.rdbuf() << "\n" << added.rdbuf();
}

int run_trusting(const std::string& bundle, const std::function<int()>& fn) {
  int result = 0;
  std::thread worker([&] {
    // A new mount namespace is the calling thread's alone, and so are the threads it starts.
    if (unshare(CLONE_NEWNS) != 0) {
      result = 121;
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      // Must come before the bind mount: under shared propagation that mount would also appear in
      // the namespace this one was copied from.
      result = 122;
    } else if (mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
      result = 123;
    } else {
      result = fn();
    }
  });
  // The thread writes `result` and uses `bundle` and `fn` by reference, so it must end before this
  // function returns.
  worker.join();
  return result;
}

void make_self_signed_files(const std::string& cert, const std::string& key,
                            const std::string& name, const std::vector<std::string>& extensions) {
  std::vector<std::string> args{"self-signed-files", cert, key, name};
  args.insert(args.end(), extensions.begin(), extensions.end());
  run_certs_script(args);
}

}  // namespace orvane::test
