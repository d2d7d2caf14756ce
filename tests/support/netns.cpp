#include "support/netns.hpp"

#include <unistd.h>

#include <atomic>

#include "support/process.hpp"

namespace orvane::test {
namespace {

std::vector<std::string> prefixed(const std::string& ns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/ip", "netns", "exec", ns});
  return argv;
}

}  // namespace

NetnsPair::NetnsPair() {
  static std::atomic<int> counter{0};
  const std::string id = std::to_string(getpid()) + "-" + std::to_string(counter++);
  sensor_ns_ = "orv-s-" + id;
  peer_ns_ = "orv-p-" + id;
  const std::string ip = "/usr/bin/ip";
  ok_ = run({ip, "netns", "add", sensor_ns_}) && run({ip, "netns", "add", peer_ns_}) &&
        run({ip, "link", "add", kSensorIf, "netns", sensor_ns_, "type", "veth", "peer", "name",
             kPeerIf, "netns", peer_ns_}) &&
        run({ip, "-n", sensor_ns_, "addr", "add", std::string(kSensorAddr) + "/24", "dev",
             kSensorIf}) &&
        run({ip, "-n", peer_ns_, "addr", "add", std::string(kPeerAddr) + "/24", "dev", kPeerIf}) &&
        run({ip, "-n", sensor_ns_, "link", "set", "lo", "up"}) &&
        run({ip, "-n", peer_ns_, "link", "set", "lo", "up"}) &&
        run({ip, "-n", sensor_ns_, "link", "set", kSensorIf, "up"}) &&
        run({ip, "-n", peer_ns_, "link", "set", kPeerIf, "up"});
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace takes its end of the veth pair, and so the pair, with it.
  run_process({"/usr/bin/ip", "netns", "del", sensor_ns_}, {});
  run_process({"/usr/bin/ip", "netns", "del", peer_ns_}, {});
}

bool NetnsPair::run(const std::vector<std::string>& argv) {
  const ProcessResult r = run_process(argv, {});
  if (r.status != 0) {
    error_ += argv[1] + " " + argv[2] + "...: " + r.err;
    return false;
  }
  return true;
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
