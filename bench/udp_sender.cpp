// Sends UDP datagrams at a steady rate for the kernel-to-collector benchmark, faster than a
// script can: batches of sendmmsg paced against a monotonic clock. Always bounded, by count and
// by time. Prints the number of datagrams sent.
//
//   udp_sender DST_IP PORT RATE_PPS COUNT [MAX_SECONDS] [PAYLOAD_BYTES]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kBatch = 64;
constexpr std::uint64_t kMaxCount = 50'000'000;

template <typename T>
bool parse(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 0;
  std::uint64_t count = 0;
  double max_seconds = 30;
  std::size_t size = 16;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  std::uint16_t port = 0;
  if (argc < 5 || inet_pton(AF_INET, argv[1], &dst.sin_addr) != 1 || !parse(argv[2], port) ||
      !parse(argv[3], rate) || rate <= 0 || !parse(argv[4], count) ||
      (argc > 5 && !parse(argv[5], max_seconds)) || (argc > 6 && !parse(argv[6], size)) ||
      size > 1400) {
    std::fprintf(stderr, "usage: udp_sender DST_IP PORT RATE_PPS COUNT [MAX_SECONDS] [BYTES]\n");
    return 2;
  }
  dst.sin_port = htons(port);
  count = std::min(count, kMaxCount);
  max_seconds = std::min(max_seconds, 600.0);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    std::perror("udp_sender: socket");
    return 1;
  }
  std::vector<char> payload(size, 'o');
  iovec iov{payload.data(), payload.size()};
  std::vector<mmsghdr> msgs(kBatch);
  for (auto& m : msgs) {
    m.msg_hdr = {};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }

  const auto start = Clock::now();
  const auto stop = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(max_seconds));
  std::uint64_t sent = 0;
  int errors = 0;
  while (sent < count && errors < 1000) {
    const auto now = Clock::now();
    if (now >= stop) break;
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const auto due = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(elapsed * rate) + 1);
    if (due <= sent) {
      // Sleep until the next datagram is due, but never long enough to miss a burst.
      const double wait = std::min((static_cast<double>(sent) + 1) / rate - elapsed, 0.0005);
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(wait, 0.00002)));
      continue;
    }
    const auto n = static_cast<unsigned>(std::min<std::uint64_t>(due - sent, kBatch));
    const int done = sendmmsg(fd, msgs.data(), n, 0);
    if (done < 0) {
      ++errors;  // a full socket buffer: try again on the next tick
      continue;
    }
    sent += static_cast<std::uint64_t>(done);
  }
  close(fd);
  std::printf("%llu\n", static_cast<unsigned long long>(sent));
  return 0;
}
