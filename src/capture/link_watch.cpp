#include "capture/link_watch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <asio/post.hpp>
#include <cerrno>

#include "common/unique_fd.hpp"

namespace orvane::capture {

Result<std::shared_ptr<LinkWatch>> LinkWatch::start(const asio::any_io_executor& executor,
                                                    const Probe& probe, std::string iface,
                                                    OnLost on_lost) {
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
      std::make_shared<LinkWatch>(std::move(socket), probe, std::move(iface), std::move(on_lost));
  watch->wait();
  // Whatever happened between the attachment and the subscription is seen now.
  asio::post(executor, [weak = std::weak_ptr<LinkWatch>(watch)] {
    if (auto self = weak.lock()) self->check(false);
  });
  return watch;
}

LinkWatch::LinkWatch(asio::posix::stream_descriptor socket, const Probe& probe, std::string iface,
                     OnLost on_lost)
    : socket_(std::move(socket)),
      probe_(probe),
      iface_(std::move(iface)),
      on_lost_(std::move(on_lost)) {}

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
  bool ours = false;
  bool deleted = false;
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket overflowed and notifications were lost: look at the interface itself.
      if (errno == ENOBUFS) ours = true;
      break;
    }
    auto len = static_cast<unsigned>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(msg, len);
         msg = NLMSG_NEXT(msg, len)) {
      if (msg->nlmsg_type != RTM_NEWLINK && msg->nlmsg_type != RTM_DELLINK) continue;
      if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(msg));
      if (info->ifi_index <= 0 || static_cast<unsigned>(info->ifi_index) != probe_.ifindex) {
        continue;
      }
      ours = true;
      if (msg->nlmsg_type == RTM_DELLINK) deleted = true;
    }
  }
  if (ours) check(deleted);
  if (!done_) wait();
}

void LinkWatch::check(bool deleted) {
  if (done_) return;
  if (!deleted && probe_.attached()) return;
  char name[IF_NAMESIZE];
  deleted = deleted || ::if_indextoname(probe_.ifindex, name) == nullptr;
  done_ = true;
  asio::error_code ignored;
  socket_.cancel(ignored);
  on_lost_(Error::with_cause(
      "capture ended on " + iface_,
      deleted ? "the interface was deleted" : "the XDP program was detached from the interface"));
}

}  // namespace orvane::capture
