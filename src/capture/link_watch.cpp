#include "capture/link_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "common/unique_fd.hpp"

namespace orvane::capture {
namespace {

// The IFLA_IFNAME attribute of a link notice; empty when it has none.
std::string_view link_name(const nlmsghdr* msg) {
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
  int length = static_cast<int>(msg->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *info));
  for (const auto* attr = reinterpret_cast<const rtattr*>(IFLA_RTA(info)); RTA_OK(attr, length);
       attr = RTA_NEXT(attr, length)) {
    if (attr->rta_type != IFLA_IFNAME) continue;
    const auto* text = static_cast<const char*>(RTA_DATA(attr));
    return {text, strnlen(text, RTA_PAYLOAD(attr))};
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<LinkWatch>> LinkWatch::start(const asio::any_io_executor& executor,
                                                    const Probe& probe, std::string iface,
                                                    Handlers handlers) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) {
    return Error::with_cause("cannot watch " + iface + " (netlink socket)",
                             system_error_text(errno));
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return Error::with_cause("cannot watch " + iface + " (netlink bind)", system_error_text(errno));
  }
  asio::posix::stream_descriptor socket(executor);
  asio::error_code ec;
  socket.assign(fd.get(), ec);
  if (ec) return Error::with_cause("cannot watch " + iface, ec.message());
  fd.release();  // the descriptor object owns it now
  auto watch =
      std::make_shared<LinkWatch>(std::move(socket), probe, std::move(iface), std::move(handlers));
  watch->wait();
  // Whatever happened between the attachment and the subscription is seen now.
  asio::post(executor, [weak = std::weak_ptr<LinkWatch>(watch)] {
    if (auto self = weak.lock()) self->resync();
  });
  return watch;
}

LinkWatch::LinkWatch(asio::posix::stream_descriptor socket, const Probe& probe, std::string iface,
                     Handlers handlers)
    : socket_(std::move(socket)),
      probe_(probe),
      iface_(std::move(iface)),
      handlers_(std::move(handlers)) {}

void LinkWatch::stop() {
  done_ = true;
  asio::error_code ignored;
  socket_.cancel(ignored);
}

void LinkWatch::wait() {
  socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [weak = weak_from_this()](const asio::error_code& ec) {
                       auto self = weak.lock();
                       if (!self || self->done_ || ec) return;
                       self->on_readable();
                     });
}

void LinkWatch::on_readable() {
  // Aligned for the netlink headers laid over it.
  alignas(nlmsghdr) std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket overflowed and notices were lost: look at the interface itself.
      if (errno == ENOBUFS) resync();
      break;
    }
    const auto noticed = std::chrono::steady_clock::now();
    auto len = static_cast<unsigned>(n);
    // In the kernel's order: a deletion and a new interface of the same name in one read are
    // the interface gone and back.
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(msg, len) && !done_;
         msg = NLMSG_NEXT(msg, len)) {
      if (msg->nlmsg_type != RTM_NEWLINK && msg->nlmsg_type != RTM_DELLINK) continue;
      if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
      on_link(info->ifi_index, link_name(msg), msg->nlmsg_type == RTM_DELLINK, noticed);
    }
  }
  if (!done_) wait();
}

void LinkWatch::on_link(int index, std::string_view name, bool deleted,
                        std::chrono::steady_clock::time_point noticed) {
  if (blind_) {
    if (deleted || name != iface_) return;
    blind_ = false;
    handlers_.back(noticed);
    // Attaching failed (another program took the interface): still blind, the next notice of
    // the interface tries again.
    if (!probe_.attached()) blind_ = true;
    return;
  }
  if (index <= 0 || static_cast<unsigned>(index) != probe_.ifindex) return;
  if (deleted) return lose("the interface was deleted, or moved to another network namespace");
  if (!name.empty() && name != iface_)
    return lose("the interface was renamed " + std::string(name));
  if (!probe_.attached()) {
    // A deleted interface leaves the kernel's list before its program is taken off: a notice
    // read after that finds no interface of that index, or another name on it.
    char now[IF_NAMESIZE] = {};
    if (::if_indextoname(probe_.ifindex, now) == nullptr) {
      return lose("the interface was deleted, or moved to another network namespace");
    }
    if (now != iface_) return lose("the interface was renamed " + std::string(now));
    done_ = true;
    handlers_.detached(Error::with_cause("capture ended on " + iface_,
                                         "the XDP program was detached from the interface"));
  }
}

void LinkWatch::resync() {
  if (done_) return;
  const unsigned now = if_nametoindex(iface_.c_str());
  if (blind_) {
    if (now != 0) on_link(static_cast<int>(now), iface_, false, std::chrono::steady_clock::now());
    return;
  }
  if (now != probe_.ifindex) {
    char name[IF_NAMESIZE] = {};
    const bool exists = ::if_indextoname(probe_.ifindex, name) != nullptr;
    lose(exists ? "the interface was renamed " + std::string(name)
                : "the interface was deleted, or moved to another network namespace");
    // One of the name may be there already.
    if (now != 0) on_link(static_cast<int>(now), iface_, false, std::chrono::steady_clock::now());
    return;
  }
  on_link(static_cast<int>(now), iface_, false, std::chrono::steady_clock::now());
}

void LinkWatch::lose(std::string cause) {
  blind_ = true;
  handlers_.gone(Error::with_cause("capture lost on " + iface_, std::move(cause)));
}

}  // namespace orvane::capture
