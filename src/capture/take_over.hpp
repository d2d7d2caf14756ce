#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "capture/hand_over.hpp"
#include "common/error.hpp"
#include "common/named_fd.hpp"

struct bpf_object;

// Taking over what the run before kept: its maps where the new probe declares them alike, its
// XDP link with the new program put on it, and its old rings, read to the end.
namespace orvane::capture {

// The descriptors the run before handed back, by name. What is not taken is closed with it.
class HandedBack {
 public:
  explicit HandedBack(std::vector<NamedFd> fds) : fds_(std::move(fds)) {}
  // The descriptor kept under `name`; an empty one when none was.
  UniqueFd take(std::string_view name);
  bool empty() const { return fds_.empty(); }

 private:
  std::vector<NamedFd> fds_;
};

// Before the object is loaded: each kept map that the object declares as the one handed back
// was made (kind, key and value sizes, entries, flags) is reused as it is; the others get maps
// of their own. The rings among those come back in `old_rings`, to be read to the end once the
// probe's program no longer writes there.
Status reuse_kept_maps(bpf_object* object, HandedBack& handed, TakeOver& took,
                       std::vector<NamedFd>& old_rings);

// Puts program `prog_fd` on the XDP link handed back (BPF_LINK_UPDATE: no moment without a
// program on the interface) when that link still holds interface `ifindex`. Returns the link, or
// an empty descriptor when there is none to put it on: none handed back, its interface gone, or
// another interface (then it is taken off that one). A link that refuses the program is taken off
// too, with a Warn line.
UniqueFd update_link(UniqueFd link, int prog_fd, unsigned ifindex);

// Leaves in MONITORED_PORTS exactly `ports`: a port the map held from before and that is no
// longer listed is removed.
Status forget_other_ports(bpf_object* object, std::span<const std::uint16_t> ports);

}  // namespace orvane::capture
