#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace orvane::test {

// Two network namespaces made for one test by scripts/netns.sh (its `pair`), joined by a veth
// pair: the sensor's side (198.18.0.1/24 and 2001:2::1/64 on "veth-s") and a peer that sends
// traffic (198.18.0.2/24 and 2001:2::2/64 on "veth-p"). Both have loopback up. Their names are
// unique to the process and object.
//
// Everything is removed when the object goes, and also when the test process dies without
// running its destructors (a crash, a kill): a keeper process waits for this process to go and
// removes them then.
class NetnsPair {
 public:
  NetnsPair();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  static constexpr const char* kSensorIf = "veth-s";
  static constexpr const char* kPeerIf = "veth-p";
  static constexpr const char* kSensorAddr = "198.18.0.1";
  static constexpr const char* kPeerAddr = "198.18.0.2";
  static constexpr const char* kSensorAddr6 = "2001:2::1";
  static constexpr const char* kPeerAddr6 = "2001:2::2";

  // `argv` run inside the sensor's or the peer's namespace.
  std::vector<std::string> in_sensor(std::vector<std::string> argv) const;
  std::vector<std::string> in_peer(std::vector<std::string> argv) const;

  const std::string& sensor_ns() const { return sensor_ns_; }
  const std::string& peer_ns() const { return peer_ns_; }

  // Whether the sensor's interface has an XDP program attached right now.
  bool xdp_attached() const;
  // Makes the veth pair again, as it was at the start, after the sensor's end was deleted.
  bool relink() const;

 private:
  std::string sensor_ns_;
  std::string peer_ns_;
  UniqueFd keeper_pipe_;  // the keeper removes the namespaces when this closes
  pid_t keeper_ = -1;
  bool ok_ = false;
  std::string error_;
};

}  // namespace orvane::test
