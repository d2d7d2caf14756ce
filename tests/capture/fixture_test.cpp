// The fixture objects differ from a valid probe in exactly the way each is named for.
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "bpf_object.hpp"
#include "capture/probe_maps.hpp"
#include "orvane_records.h"
#include "support/kernel.hpp"

namespace orvane::test {
namespace {

// What the loader looks at in an object, read without loading it.
struct Shape {
  std::optional<bpf_prog_type> orvane_xdp;
  std::optional<bpf_prog_type> sivrel;
  std::optional<std::uint32_t> ports_key_size;
  std::optional<bpf_map_type> events;
  std::optional<bpf_map_type> security_events;
  std::optional<bpf_map_type> events6;
  std::optional<bpf_map_type> security_events6;

  bool operator==(const Shape&) const = default;
};

Shape shape_of(bpf_object* obj) {
  auto prog = [&](const char* name) -> std::optional<bpf_prog_type> {
    bpf_program* p = bpf_object__find_program_by_name(obj, name);
    if (!p) return std::nullopt;
    return bpf_program__type(p);
  };
  auto map = [&](const char* name) -> std::optional<bpf_map_type> {
    bpf_map* m = bpf_object__find_map_by_name(obj, name);
    if (!m) return std::nullopt;
    return bpf_map__type(m);
  };
  Shape s{prog("orvane_xdp"),     prog("xdp_sivrel_filter"), std::nullopt,
          map("EVENTS"),          map("SECURITY_EVENTS"),    map("EVENTS6"),
          map("SECURITY_EVENTS6")};
  if (bpf_map* m = bpf_object__find_map_by_name(obj, "MONITORED_PORTS")) {
    s.ports_key_size = bpf_map__key_size(m);
  }
  return s;
}

void PrintTo(const Shape& s, std::ostream* os) {
  auto opt = [](const auto& v) { return v ? std::to_string(static_cast<long>(*v)) : "-"; };
  *os << "{orvane_xdp=" << opt(s.orvane_xdp) << " sivrel=" << opt(s.sivrel)
      << " ports_key=" << opt(s.ports_key_size) << " EVENTS=" << opt(s.events)
      << " SECURITY_EVENTS=" << opt(s.security_events) << " EVENTS6=" << opt(s.events6)
      << " SECURITY_EVENTS6=" << opt(s.security_events6) << "}";
}

struct Fixture {
  const char* path;
  Shape shape;
  bool verifies = true;  // whether the kernel accepts every program in it
};

// A valid probe with only the IPv4 arrays, and one with the IPv6 arrays as well.
const Shape kValid{BPF_PROG_TYPE_XDP,
                   std::nullopt,
                   2,
                   BPF_MAP_TYPE_PERF_EVENT_ARRAY,
                   BPF_MAP_TYPE_PERF_EVENT_ARRAY,
                   std::nullopt,
                   std::nullopt};
const Shape kValid6 = [] {
  Shape s = kValid;
  s.events6 = s.security_events6 = BPF_MAP_TYPE_PERF_EVENT_ARRAY;
  return s;
}();

std::vector<Fixture> fixtures() {
  auto but = [](auto change) {
    Shape s = kValid;
    change(s);
    return s;
  };
  // The IPv6 fixtures, from the valid probe with the IPv6 arrays.
  auto but6 = [](auto... changes) {
    Shape s = kValid6;
    (changes(s), ...);
    return s;
  };
  auto no_events = [](Shape& s) { s.events.reset(); };
  auto security_hash = [](Shape& s) { s.security_events = BPF_MAP_TYPE_HASH; };
  auto events6_hash = [](Shape& s) { s.events6 = BPF_MAP_TYPE_HASH; };
  auto security6_hash = [](Shape& s) { s.security_events6 = BPF_MAP_TYPE_HASH; };
  return {
      {ORVANE_FIXTURE_VALID, kValid},
      {ORVANE_FIXTURE_NO_ORVANE_XDP, but([](Shape& s) { s.orvane_xdp.reset(); })},
      {ORVANE_FIXTURE_ORVANE_XDP_SOCKET,
       but([](Shape& s) { s.orvane_xdp = BPF_PROG_TYPE_SOCKET_FILTER; })},
      {ORVANE_FIXTURE_SIVREL_XDP, but([](Shape& s) { s.sivrel = BPF_PROG_TYPE_XDP; })},
      {ORVANE_FIXTURE_SIVREL_TC, but([](Shape& s) { s.sivrel = BPF_PROG_TYPE_SCHED_CLS; })},
      {ORVANE_FIXTURE_SIVREL_REJECTED, but([](Shape& s) { s.sivrel = BPF_PROG_TYPE_XDP; }), false},
      {ORVANE_FIXTURE_PORTS_KEY_U32, but([](Shape& s) { s.ports_key_size = 4; })},
      {ORVANE_FIXTURE_NO_EVENTS, but([](Shape& s) { s.events.reset(); })},
      {ORVANE_FIXTURE_EVENTS_HASH, but([](Shape& s) { s.events = BPF_MAP_TYPE_HASH; })},
      {ORVANE_FIXTURE_SECURITY_HASH, but([](Shape& s) { s.security_events = BPF_MAP_TYPE_HASH; })},
      {ORVANE_FIXTURE_NO_SECURITY, but([](Shape& s) { s.security_events.reset(); })},
      {ORVANE_FIXTURE_WITH_IPV6, kValid6},
      {ORVANE_FIXTURE_EVENTS6_HASH, but6(events6_hash)},
      {ORVANE_FIXTURE_SECURITY6_HASH, but6(security6_hash)},
      // Two defects each, for the order in which start-up meets them.
      {ORVANE_FIXTURE_SECURITY6_HASH_NO_EVENTS, but6(security6_hash, no_events)},
      {ORVANE_FIXTURE_EVENTS6_HASH_NO_EVENTS, but6(events6_hash, no_events)},
      {ORVANE_FIXTURE_BOTH_SECURITY_HASH, but6(security_hash, security6_hash)},
  };
}

TEST(ProbeFixtures, EachBreaksOneRequirement) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.path);
    BpfObjectPtr obj = open_bpf_object(f.path);
    ASSERT_TRUE(obj) << std::strerror(errno);
    EXPECT_EQ(shape_of(obj.get()), f.shape);
  }
}

// The same shapes with ring buffers for rings.
Shape with_ring_buffers(Shape s) {
  for (auto* ring : {&s.events, &s.security_events, &s.events6, &s.security_events6}) {
    if (*ring) *ring = BPF_MAP_TYPE_RINGBUF;
  }
  return s;
}

// The default probe has the shape the sensor requires, with the IPv6 rings and no optional
// program; built without IPv6 it has only the IPv4 rings. Its rings are ring buffers, or perf
// event arrays in the build that asks for them.
TEST(ProbeFixtures, DefaultProbeIsValid) {
  BpfObjectPtr ipv4 = open_bpf_object(ORVANE_FIXTURE_IPV4_PROBE);
  ASSERT_TRUE(ipv4) << std::strerror(errno);
  EXPECT_EQ(shape_of(ipv4.get()), with_ring_buffers(kValid));
  BpfObjectPtr perf = open_bpf_object(ORVANE_FIXTURE_PERF_PROBE);
  ASSERT_TRUE(perf) << std::strerror(errno);
  EXPECT_EQ(shape_of(perf.get()), kValid6);
  BpfObjectPtr obj = open_bpf_object(ORVANE_EBPF_OBJ_PATH);
  ASSERT_TRUE(obj) << std::strerror(errno);
  EXPECT_EQ(shape_of(obj.get()), with_ring_buffers(kValid6));
  bpf_map* ports = bpf_object__find_map_by_name(obj.get(), "MONITORED_PORTS");
  ASSERT_NE(ports, nullptr);
  EXPECT_EQ(bpf_map__type(ports), BPF_MAP_TYPE_HASH);
  EXPECT_EQ(bpf_map__value_size(ports), 1u);
}

// Every map of the sensor's table that the default probe builds declare has the row's shape, and
// every map the sensor always needs is there: the probe and the table cannot drift apart.
TEST(ProbeFixtures, DefaultProbesMatchTheMapTable) {
  for (const char* path :
       {ORVANE_EBPF_OBJ_PATH, ORVANE_FIXTURE_PERF_PROBE, ORVANE_FIXTURE_IPV4_PROBE}) {
    SCOPED_TRACE(path);
    BpfObjectPtr obj = open_bpf_object(path);
    ASSERT_TRUE(obj) << std::strerror(errno);
    for (const capture::ProbeMap& row : capture::kProbeMaps) {
      SCOPED_TRACE(std::string(row.name));
      const bpf_map* map = capture::find_map(obj.get(), row.id);
      if (map == nullptr) {
        EXPECT_NE(row.need, capture::Need::always);
        continue;
      }
      EXPECT_EQ(capture::shape_mismatch(map, row), "");
    }
  }
  // A map of another shape is told apart.
  BpfObjectPtr ports_u32 = open_bpf_object(ORVANE_FIXTURE_PORTS_KEY_U32);
  ASSERT_TRUE(ports_u32);
  EXPECT_EQ(
      capture::shape_mismatch(capture::find_map(ports_u32.get(), capture::MapId::monitored_ports),
                              capture::probe_map(capture::MapId::monitored_ports)),
      "key size 4 does not match the expected 2");
}

// Each ring buffer of the default probe holds 10 s of its own records at 5,000 a second (two of
// the service's restart gaps), each record taking its size and an 8-byte header, rounded to 8.
TEST(ProbeFixtures, DefaultRingBuffersHoldTenSecondsAtFiveThousandRecordsASecond) {
  BpfObjectPtr obj = open_bpf_object(ORVANE_EBPF_OBJ_PATH);
  ASSERT_TRUE(obj) << std::strerror(errno);
  const struct {
    const char* name;
    std::size_t record;
  } rings[] = {{"EVENTS", sizeof(orvane_packet_record)},
               {"SECURITY_EVENTS", sizeof(orvane_security_record)},
               {"EVENTS6", sizeof(orvane_packet6_record)},
               {"SECURITY_EVENTS6", sizeof(orvane_security6_record)}};
  std::size_t total = 0;
  for (const auto& ring : rings) {
    SCOPED_TRACE(ring.name);
    bpf_map* map = bpf_object__find_map_by_name(obj.get(), ring.name);
    ASSERT_NE(map, nullptr);
    const std::size_t bytes = bpf_map__max_entries(map);
    EXPECT_GE(bytes / ((ring.record + 8 + 7) / 8 * 8), 50'000u);
    total += bytes;
  }
  // The memory cost the probe's source states.
  EXPECT_EQ(total, std::size_t{12} << 20);
}

// The kernel accepts every fixture but the one made to be refused, so a loader test fails on
// the defect and nothing else.
TEST(ProbeFixtures, KernelLoadsEach) {
  ORVANE_REQUIRE_ROOT();
  libbpf_set_print(nullptr);
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.path);
    BpfObjectPtr obj = open_bpf_object(f.path);
    ASSERT_TRUE(obj) << std::strerror(errno);
    if (f.verifies) {
      EXPECT_EQ(bpf_object__load(obj.get()), 0);
    } else {
      EXPECT_LT(bpf_object__load(obj.get()), 0);
    }
  }
}

}  // namespace
}  // namespace orvane::test
