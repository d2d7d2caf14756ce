// The sensor's side of the limit per source and the bans, on the maps of the default probe
// loaded into the kernel: the ban list's choices and lines, and the suppression report's.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "bpf_object.hpp"
#include "capture/bans.hpp"
#include "capture/suppression.hpp"
#include "harness.hpp"
#include "orvane_records.h"
#include "support/kernel.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace orvane::capture {
namespace {

using forward::test::capture_log;
using Lines = std::vector<std::string>;

// Reads the clock the ban expiries are checked against: the tests compare this value directly with
// the times stored in the ban map, so both sides must count nanoseconds of CLOCK_MONOTONIC. A wall
// clock could step between two readings and break the bounds.
std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Builds the key a test uses to look into or write the probe's maps itself, bypassing the class
// under test. Text that does not parse fails the test without stopping it, and yields an all-zero
// key with version 0.
orvane_source key_of(const std::string& text) {
  const auto a = parse_ip(text);
  EXPECT_TRUE(a) << text;
  orvane_source key{};
  key.version = a ? a->version : 0;
  if (a) std::memcpy(key.addr, a->bytes.data(), 16);
  return key;
}

// Loads a new copy of the probe object for each test, so bans and buckets left by one test are not
// seen by the next. The programs are loaded but not attached here: what the maps hold comes from
// the test and the class it drives, not from traffic.
class Maps : public testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_ROOT();
    obj_ = test::open_bpf_object(ORVANE_EBPF_OBJ_PATH);
    ASSERT_TRUE(obj_);
    ASSERT_EQ(bpf_object__load(obj_.get()), 0);
  }
  // Hands out a duplicate descriptor, because the class under test takes ownership of what it is
  // given while obj_ keeps its own. Close-on-exec keeps the duplicate out of the `ip` processes
  // some tests start. An unknown name fails the test and gives -1.
  UniqueFd map(const char* name) {
    const bpf_map* m = bpf_object__find_map_by_name(obj_.get(), name);
    EXPECT_NE(m, nullptr) << name;
    return UniqueFd(m == nullptr ? -1 : fcntl(bpf_map__fd(m), F_DUPFD_CLOEXEC, 0));
  }
  std::uint32_t max_entries(const char* name) {
    return bpf_map__max_entries(bpf_object__find_map_by_name(obj_.get(), name));
  }
  test::BpfObjectPtr obj_;
};

using BanListTest = Maps;

TEST_F(BanListTest, BansWhatItMayAndRefusesWhatItMustNotOnce) {
  // A namespace of this test's own, where this host's only address besides loopback is known.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  // The child inherits the namespace entered above, so the address lands there and not on the real
  // host. It has to exist before the list reads the host's addresses for the last row to be
  // refused.
  ASSERT_EQ(
      test::run_process({"/usr/bin/ip", "addr", "add", "198.18.77.1/32", "dev", "lo"}, {}).status,
      0);
  UniqueFd fd = map("BANNED_SOURCES");
  // Taken before the move, so the test can go on reading the map through the descriptor that
  // `bans` then owns; it is usable only while `bans` lives.
  const int banned_fd = fd.get();
  BanList bans(std::move(fd), std::chrono::seconds(600), *parse_prefix_list("203.0.113.0/24"),
               {*parse_ip("192.0.2.1")});
  const std::string builtin =
      " why=\"loopback, link-local, unspecified or multicast address\" reason=\"scan\"";
  using O = BanList::Outcome;
  // `lines` is the whole log output expected of one call, so an empty list demands silence.
  struct Case {
    const char* ip;
    O outcome;
    Lines lines;
  };
  const Case cases[] = {
      {"198.51.100.7",
       O::banned,
       {" INFO source banned ip=198.51.100.7 seconds=600 reason=\"scan\""}},
      {"198.51.100.7", O::already_banned, {}},
      {"2001:db8::7",
       O::banned,
       {" INFO source banned ip=2001:db8::7 seconds=600 reason=\"scan\""}},
      {"127.0.0.1", O::refused, {" WARN block verdict not enforced ip=127.0.0.1" + builtin}},
      {"127.0.0.1", O::refused, {}},  // once per address
      {"::1", O::refused, {" WARN block verdict not enforced ip=::1" + builtin}},
      {"::ffff:127.0.0.2",
       O::refused,
       {" WARN block verdict not enforced ip=::ffff:127.0.0.2" + builtin}},
      {"fe80::1", O::refused, {" WARN block verdict not enforced ip=fe80::1" + builtin}},
      {"169.254.3.4", O::refused, {" WARN block verdict not enforced ip=169.254.3.4" + builtin}},
      {"224.0.0.5", O::refused, {" WARN block verdict not enforced ip=224.0.0.5" + builtin}},
      {"ff02::1", O::refused, {" WARN block verdict not enforced ip=ff02::1" + builtin}},
      {"0.0.0.0", O::refused, {" WARN block verdict not enforced ip=0.0.0.0" + builtin}},
      {"::", O::refused, {" WARN block verdict not enforced ip=::" + builtin}},
      {"255.255.255.255",
       O::refused,
       {" WARN block verdict not enforced ip=255.255.255.255" + builtin}},
      {"203.0.113.9",
       O::refused,
       {" WARN block verdict not enforced ip=203.0.113.9 why=\"listed in --never-ban\" "
        "reason=\"scan\""}},
      {"::ffff:203.0.113.10",
       O::refused,
       {" WARN block verdict not enforced ip=::ffff:203.0.113.10 why=\"listed in --never-ban\" "
        "reason=\"scan\""}},
      {"203.0.114.1",
       O::banned,
       {" INFO source banned ip=203.0.114.1 seconds=600 reason=\"scan\""}},
      {"192.0.2.1",
       O::refused,
       {" WARN block verdict not enforced ip=192.0.2.1 why=\"an address of the collector\" "
        "reason=\"scan\""}},
      {"198.18.77.1",
       O::refused,
       {" WARN block verdict not enforced ip=198.18.77.1 why=\"an address of this host\" "
        "reason=\"scan\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    const std::uint64_t before = monotonic_ns();
    O outcome{};
    EXPECT_EQ(capture_log([&] { outcome = bans.ban(c.ip, "scan"); }), c.lines);
    EXPECT_EQ(outcome, c.outcome);
    // Exactly the bans made are in the map, each for its 600 seconds.
    const orvane_source key = key_of(c.ip);
    std::uint64_t until = 0;
    const bool in_map = bpf_map_lookup_elem(banned_fd, &key, &until) == 0;
    EXPECT_EQ(in_map, c.outcome == O::banned || c.outcome == O::already_banned);
    if (c.outcome == O::banned) {
      // The expiry is bracketed by clock readings from before and after the call, each plus 600 s,
      // so a slow run widens the window instead of failing.
      EXPECT_GE(until, before + 600'000'000'000u);
      EXPECT_LE(until, monotonic_ns() + 600'000'000'000u);
    }
  }
  EXPECT_EQ(bans.made(), 3u);

  // A ban that has ended is made again.
  const orvane_source ended = key_of("198.51.100.7");
  // Ages the entry from outside instead of waiting 600 s. BPF_EXIST makes the update fail if the
  // entry is missing, and the new ban that follows shows that the list goes by the expiry in the
  // map.
  const std::uint64_t past = monotonic_ns() - 1;
  ASSERT_EQ(bpf_map_update_elem(banned_fd, &ended, &past, BPF_EXIST), 0);
  EXPECT_EQ(capture_log([&] { EXPECT_EQ(bans.ban("198.51.100.7", "again"), O::banned); }).size(),
            1u);
  EXPECT_EQ(bans.made(), 4u);
}

TEST_F(BanListTest, TheMapStaysWithinItsBoundAndKeepsTheNewestBans) {
  UniqueFd fd = map("BANNED_SOURCES");
  const int banned_fd = fd.get();
  const std::uint32_t bound = max_entries("BANNED_SOURCES");
  BanList bans(std::move(fd), std::chrono::seconds(60), {}, {});
  const std::uint32_t n = bound + 500;
  std::string last;
  std::size_t banned = 0;
  capture_log([&] {
    for (std::uint32_t i = 0; i < n; ++i) {
      last = "198.19." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      banned += bans.ban(last, "flood") == BanList::Outcome::banned;
    }
  });
  EXPECT_EQ(banned, n);  // every ban is made: the oldest make room
  std::uint32_t count = 0;
  orvane_source key{}, next{};
  // A null previous key asks for the first entry; after that `prev` points at `key`, which must
  // receive `next` before the following call. The walk ends when the call fails after the last
  // entry.
  for (const void* prev = nullptr; bpf_map_get_next_key(banned_fd, prev, &next) == 0; prev = &key) {
    key = next;
    ++count;
  }
  // Only an upper bound, since the map may evict more entries than it strictly needs to make room.
  EXPECT_LE(count, bound);
  EXPECT_GT(count, 0u);
  const orvane_source newest = key_of(last);
  std::uint64_t until = 0;
  EXPECT_EQ(bpf_map_lookup_elem(banned_fd, &newest, &until), 0);
}

using SuppressionTest = Maps;

TEST_F(BanListTest, AnAddressThisHostGainsLaterIsNeverBannedForLong) {
  // Addresses come and go (DHCP, SLAAC): one added after the list first looked is refused as
  // soon as the list reads the host's addresses again, about a second later at most.
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  BanList bans(map("BANNED_SOURCES"), std::chrono::seconds(600), {}, {});
  // The host's addresses are read now, before the new one comes.
  capture_log([&] { EXPECT_EQ(bans.ban("198.18.77.3", "scan"), BanList::Outcome::banned); });
  ASSERT_EQ(
      test::run_process({"/usr/bin/ip", "addr", "add", "198.18.77.2/32", "dev", "lo"}, {}).status,
      0);
  BanList::Outcome outcome{};
  EXPECT_TRUE(test::wait_until(
      [&] {
        // Early rounds may ban the address, leaving an entry good for 600 s. The loop still ends
        // in a refusal only if the host's own addresses are checked ahead of an existing ban.
        capture_log([&] { outcome = bans.ban("198.18.77.2", "scan"); });
        return outcome == BanList::Outcome::refused;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100)));
}

TEST_F(SuppressionTest, ReportsWhatEachSourceLostSinceTheLastReportTenAtMost) {
  UniqueFd fd = map("SOURCE_BUCKETS");
  const int buckets = fd.get();
  SuppressionReport report(std::move(fd));
  // Sets a bucket's running total, not an increment, creating or overwriting the entry as needed.
  const auto put = [&](const std::string& ip, std::uint64_t suppressed) {
    const orvane_source key = key_of(ip);
    const orvane_bucket b{.tat = 0, .suppressed = suppressed};
    ASSERT_EQ(bpf_map_update_elem(buckets, &key, &b, BPF_ANY), 0);
  };
  put("2001:db8::1", 100);
  for (int i = 1; i <= 12; ++i) put("198.18.1." + std::to_string(i), i);
  put("198.18.2.1", 0);  // limited never: no line
  std::size_t limited = 0;
  Lines want = {" WARN records suppressed for a source ip=2001:db8::1 suppressed=100"};
  // Thirteen sources lost something. The ten largest get lines, in falling order: 100, then 12
  // down to 4. The remaining 3, 2 and 1 are folded into one line as 3 sources and a sum of 6.
  for (int i = 12; i >= 4; --i) {
    want.push_back(" WARN records suppressed for a source ip=198.18.1." + std::to_string(i) +
                   " suppressed=" + std::to_string(i));
  }
  want.push_back(" WARN and 3 more sources suppressed=6");
  EXPECT_EQ(capture_log([&] { limited = report.report(); }), want);
  EXPECT_EQ(limited, 13u);

  // Nothing new: nothing said. Then only what grew, by what it grew; a bucket made anew (its
  // count below the last one) counts from zero.
  EXPECT_EQ(capture_log([&] { limited = report.report(); }), Lines{});
  EXPECT_EQ(limited, 0u);
  put("198.18.1.5", 9);
  put("198.18.1.7", 2);
  EXPECT_EQ(capture_log([&] { report.report(); }),
            (Lines{" WARN records suppressed for a source ip=198.18.1.5 suppressed=4",
                   " WARN records suppressed for a source ip=198.18.1.7 suppressed=2"}));
}

}  // namespace
}  // namespace orvane::capture
