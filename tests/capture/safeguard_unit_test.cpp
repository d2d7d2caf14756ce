// The sensor's side of the limit per source and the bans, on the maps of the default probe
// loaded into the kernel: the ban list's choices and lines, and the suppression report's.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bpf_object.hpp"
#include "capture/bans.hpp"
#include "capture/suppression.hpp"
#include "harness.hpp"
#include "orvane_records.h"
#include "support/kernel.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvane::capture {
namespace {

using forward::test::capture_log;
using Lines = std::vector<std::string>;

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

orvane_source key_of(const std::string& text) {
  const auto a = parse_ip(text);
  EXPECT_TRUE(a) << text;
  orvane_source key{};
  key.version = a ? a->version : 0;
  if (a) std::memcpy(key.addr, a->bytes.data(), 16);
  return key;
}

class Maps : public testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_ROOT();
    obj_ = test::open_bpf_object(ORVANE_EBPF_OBJ_PATH);
    ASSERT_TRUE(obj_);
    if (ban_table_size_ != 0) {
      Safeguards bans;
      bans.bans = true;
      bans.ban_table_size = ban_table_size_;
      ASSERT_TRUE(size_safeguard_maps(obj_.get(), bans).ok());
    }
    ASSERT_EQ(bpf_object__load(obj_.get()), 0);
  }
  UniqueFd map(const char* name) {
    const bpf_map* m = bpf_object__find_map_by_name(obj_.get(), name);
    EXPECT_NE(m, nullptr) << name;
    return UniqueFd(m == nullptr ? -1 : fcntl(bpf_map__fd(m), F_DUPFD_CLOEXEC, 0));
  }
  std::uint32_t max_entries(const char* name) {
    return bpf_map__max_entries(bpf_object__find_map_by_name(obj_.get(), name));
  }
  test::BpfObjectPtr obj_;
  std::uint32_t ban_table_size_ = 0;  // 0: as the probe declares it
};

// Runs `argv` and fails the test when it does not succeed.
void must_run(const std::vector<std::string>& argv) {
  const auto r = test::run_process(argv, {});
  ASSERT_EQ(r.status, 0) << argv.back() << ": " << r.err;
}

// Every host address the ban list reads is this namespace's own, and its resolver file is one of
// the test's: nothing of the machine's decides.
class BanListTest : public Maps {
 protected:
  void SetUp() override {
    Maps::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    resolv_conf_ = dir_.path("resolv.conf");
    write_resolv_conf("");
  }
  void write_resolv_conf(const std::string& text) {
    std::FILE* f = std::fopen(resolv_conf_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  BanList make(SourcePrefixes prefixes, std::vector<IpPrefix> never_ban = {},
               std::vector<IpAddress> collector = {}) {
    return BanList(map("BANNED_SOURCES"),
                   {.duration = std::chrono::seconds(600),
                    .prefixes = prefixes,
                    .never_ban = std::move(never_ban),
                    .collector = std::move(collector),
                    .resolv_conf = resolv_conf_},
                   tallies_);
  }
  std::shared_ptr<BanTallies> tallies_ = std::make_shared<BanTallies>();
  test::TempDir dir_;
  std::string resolv_conf_;
};

constexpr SourcePrefixes kHosts{.v4 = 32, .v6 = 128};

TEST_F(BanListTest, BansWhatItMayAndRefusesWhatItMustNotOnce) {
  // This host's only address besides loopback is known.
  must_run({"/usr/bin/ip", "addr", "add", "198.18.77.1/32", "dev", "lo"});
  BanList bans = make(kHosts, *parse_prefix_list("203.0.113.0/24"), {*parse_ip("192.0.2.1")});
  const int banned_fd = bpf_object__find_map_fd_by_name(obj_.get(), "BANNED_SOURCES");
  const std::string builtin =
      " why=\"loopback, link-local, unspecified or multicast address\" reason=\"scan\"";
  using O = BanList::Outcome;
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
      EXPECT_GE(until, before + 600'000'000'000u);
      EXPECT_LE(until, monotonic_ns() + 600'000'000'000u);
    }
  }
  EXPECT_EQ(tallies_->made.load(), 3u);
  EXPECT_EQ(tallies_->refusals(BanRefusal::builtin), 11u);
  EXPECT_EQ(tallies_->refusals(BanRefusal::never_ban), 2u);
  EXPECT_EQ(tallies_->refusals(BanRefusal::collector), 1u);
  EXPECT_EQ(tallies_->refusals(BanRefusal::host), 1u);
  EXPECT_EQ(bans.active(), 3u);

  // A ban that has ended is made again.
  const orvane_source ended = key_of("198.51.100.7");
  const std::uint64_t past = monotonic_ns() - 1;
  ASSERT_EQ(bpf_map_update_elem(banned_fd, &ended, &past, BPF_EXIST), 0);
  EXPECT_EQ(bans.active(), 2u);
  EXPECT_EQ(capture_log([&] { EXPECT_EQ(bans.ban("198.51.100.7", "again"), O::banned); }).size(),
            1u);
  EXPECT_EQ(tallies_->made.load(), 4u);
}

// What this host cannot do without, read from its own state: every default gateway (any table,
// multipath hops, nexthop objects, IPv6), the name servers, and what it gains after start-up.
// A ban on a network that holds one of them is refused; a mere neighbour is banned.
TEST_F(BanListTest, GatewaysNameServersAndNewAddressesAreNeverBanned) {
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"link", "add", "d0", "type", "veth", "peer", "name", "d1"},
           {"link", "set", "d0", "up"},
           {"link", "set", "d1", "up"},
           {"addr", "add", "198.18.5.1/24", "dev", "d0"},
           {"-6", "addr", "add", "2001:db8:5::1/64", "dev", "d0", "nodad"},
           {"route", "add", "default", "via", "198.18.5.254"},
           {"route", "add", "default", "via", "198.18.5.253", "table", "100"},
           {"route", "add", "default", "table", "101", "nexthop", "via", "198.18.5.251", "nexthop",
            "via", "198.18.5.252"},
           {"nexthop", "add", "id", "7", "via", "198.18.5.250", "dev", "d0"},
           {"route", "add", "default", "nhid", "7", "table", "102"},
           // In a /64 of its own: the host's own /64 is refused as the host's already.
           {"-6", "route", "add", "default", "via", "2001:db8:6::fe", "dev", "d0", "onlink"}}) {
    std::vector<std::string> ip = {"/usr/bin/ip"};
    ip.insert(ip.end(), argv.begin(), argv.end());
    must_run(ip);
  }
  write_resolv_conf(
      "# the test's resolvers\nnameserver 198.18.9.53\nnameserver 2001:db8:9::53\n"
      "search example.net\n");
  BanList bans = make({.v4 = 32, .v6 = 64});
  using O = BanList::Outcome;
  struct Case {
    const char* what;
    std::vector<std::string> first;  // a change to the host, a second before the verdict
    const char* ip;
    O outcome;
    const char* why;
  };
  const Case cases[] = {
      {"the main table's gateway",
       {},
       "198.18.5.254",
       O::refused,
       "a default gateway of this host"},
      {"another table's", {}, "198.18.5.253", O::refused, "a default gateway of this host"},
      {"a multipath hop", {}, "198.18.5.252", O::refused, "a default gateway of this host"},
      {"a nexthop object", {}, "198.18.5.250", O::refused, "a default gateway of this host"},
      {"the IPv6 gateway", {}, "2001:db8:6::fe", O::refused, "a default gateway of this host"},
      {"an address whose /64 holds the IPv6 gateway",
       {},
       "2001:db8:6::77",
       O::refused,
       "a default gateway of this host"},
      {"an address whose /64 holds the host's",
       {},
       "2001:db8:5::77",
       O::refused,
       "an address of this host"},
      {"a name server", {}, "198.18.9.53", O::refused, "a name server of this host"},
      {"an IPv6 name server", {}, "2001:db8:9::53", O::refused, "a name server of this host"},
      {"a neighbour", {}, "198.18.5.77", O::banned, nullptr},
      {"an address gained after start-up",
       {"/usr/bin/ip", "addr", "add", "198.18.6.1/32", "dev", "d0"},
       "198.18.6.1",
       O::refused,
       "an address of this host"},
      {"a gateway gained after start-up",
       {"/usr/bin/ip", "route", "add", "default", "via", "198.18.5.249", "table", "103"},
       "198.18.5.249",
       O::refused,
       "a default gateway of this host"},
      {"a name server gained after start-up",
       {"resolver", "198.18.9.54"},
       "198.18.9.54",
       O::refused,
       "a name server of this host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.first.empty()) {
      if (c.first[0] == "resolver") {
        write_resolv_conf("nameserver 198.18.9.53\nnameserver " + c.first[1] + "\n");
      } else {
        must_run(c.first);
      }
      // The host's state is read again at most once a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    O outcome{};
    const auto lines = capture_log([&] { outcome = bans.ban(c.ip, "scan"); });
    EXPECT_EQ(outcome, c.outcome);
    ASSERT_EQ(lines.size(), 1u);
    if (c.why != nullptr) {
      EXPECT_EQ(lines[0], std::string(" WARN block verdict not enforced ip=") + c.ip + " why=\"" +
                              c.why + "\" reason=\"scan\"");
    }
  }
  EXPECT_EQ(tallies_->refusals(BanRefusal::gateway), 7u);
  EXPECT_EQ(tallies_->refusals(BanRefusal::name_server), 3u);
  EXPECT_EQ(tallies_->refusals(BanRefusal::host), 2u);
  EXPECT_EQ(tallies_->made.load(), 1u);
}

// A ban covers its source's network: the line names the prefix, an address of the same network
// finds it in force, and a network that holds a protected address is refused as a whole.
TEST_F(BanListTest, ABanCoversTheSourcesNetwork) {
  BanList bans =
      make({.v4 = 24, .v6 = 64}, *parse_prefix_list("198.51.100.128/25"), {*parse_ip("192.0.2.1")});
  const int banned_fd = bpf_object__find_map_fd_by_name(obj_.get(), "BANNED_SOURCES");
  using O = BanList::Outcome;
  struct Case {
    const char* ip;
    O outcome;
    const char* line;  // null: none
    const char* key;   // the network the map holds, for a ban
  };
  const Case cases[] = {
      {"203.0.113.9", O::banned,
       " INFO source banned ip=203.0.113.0/24 seconds=600 reason=\"scan\"", "203.0.113.0"},
      {"203.0.113.200", O::already_banned, nullptr, "203.0.113.0"},
      {"2001:db8:7:1:aaaa::5", O::banned,
       " INFO source banned ip=2001:db8:7:1::/64 seconds=600 reason=\"scan\"", "2001:db8:7:1::"},
      {"2001:db8:7:1:bbbb::6", O::already_banned, nullptr, "2001:db8:7:1::"},
      {"192.0.2.77", O::refused,
       " WARN block verdict not enforced ip=192.0.2.77 why=\"an address of the collector\" "
       "reason=\"scan\"",
       nullptr},
      {"198.51.100.7", O::refused,
       " WARN block verdict not enforced ip=198.51.100.7 why=\"listed in --never-ban\" "
       "reason=\"scan\"",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    O outcome{};
    const auto lines = capture_log([&] { outcome = bans.ban(c.ip, "scan"); });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(lines, c.line != nullptr ? Lines{c.line} : Lines{});
    if (c.key != nullptr) {
      const orvane_source key = key_of(c.key);
      std::uint64_t until = 0;
      EXPECT_EQ(bpf_map_lookup_elem(banned_fd, &key, &until), 0);
    }
  }
  EXPECT_EQ(bans.active(), 2u);
}

class SmallBanTable : public BanListTest {
 protected:
  SmallBanTable() { ban_table_size_ = 4; }
};

// A full table never pushes a ban in force out: the new ban is refused, counted, and said once a
// minute with the count; a ban whose time is up makes room.
TEST_F(SmallBanTable, AFullTableRefusesNewBansAndKeepsThoseInForce) {
  BanList bans = make(kHosts);
  const int banned_fd = bpf_object__find_map_fd_by_name(obj_.get(), "BANNED_SOURCES");
  using O = BanList::Outcome;
  const auto ip = [](int i) { return "198.19.0." + std::to_string(i); };
  capture_log([&] {
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(bans.ban(ip(i), "flood"), O::banned);
  });
  EXPECT_EQ(capture_log([&] { EXPECT_EQ(bans.ban(ip(5), "flood"), O::refused); }),
            Lines{" WARN block verdicts not enforced: the ban table is full refused=1 size=4"});
  EXPECT_EQ(capture_log([&] {
              for (int i = 6; i <= 50; ++i) EXPECT_EQ(bans.ban(ip(i), "flood"), O::refused);
            }),
            Lines{});
  EXPECT_EQ(tallies_->refusals(BanRefusal::table_full), 46u);
  EXPECT_EQ(tallies_->made.load(), 4u);
  EXPECT_EQ(bans.active(), 4u);
  for (int i = 1; i <= 4; ++i) {
    const orvane_source key = key_of(ip(i));
    std::uint64_t until = 0;
    EXPECT_EQ(bpf_map_lookup_elem(banned_fd, &key, &until), 0) << ip(i);
  }

  // One ban's time is up: it makes room for the next, once the last look for room is a second
  // old.
  const orvane_source first = key_of(ip(1));
  const std::uint64_t past = monotonic_ns() - 1;
  ASSERT_EQ(bpf_map_update_elem(banned_fd, &first, &past, BPF_EXIST), 0);
  EXPECT_EQ(bans.active(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  capture_log([&] { EXPECT_EQ(bans.ban(ip(51), "flood"), O::banned); });
  EXPECT_EQ(bans.active(), 4u);
  EXPECT_EQ(tallies_->made.load(), 5u);
}

using SuppressionTest = Maps;

TEST_F(SuppressionTest, ReportsWhatEachSourceLostSinceTheLastReportTenAtMost) {
  UniqueFd fd = map("SOURCE_BUCKETS");
  const int buckets = fd.get();
  SuppressionReport report(std::move(fd), kHosts);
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
