/*
 * Checks that CPU list text becomes CPU numbers or an error naming the piece at fault, and that a
 * failed file read reports path and cause.
 */
#include "capture/cpu_list.hpp"

#include <gtest/gtest.h>

namespace orvane::capture {
namespace {

TEST(CpuList, Table) {
  struct Case {
    std::string text;
    std::vector<int> want;  // empty: the parse fails with `bad` as its text
    std::string bad;
  };
  const Case cases[] = {
      {"0-3,6\n", {0, 1, 2, 3, 6}, ""},
      {"0", {0}, ""},
      {" 2,0-1 ", {2, 0, 1}, ""},
      {"0-1,x", {}, "x"},
      {"0,,1", {}, ""},
      {"3-1", {}, "3-1"},
      {"", {}, ""},
      {"-1", {}, "-1"},
  };
  for (const auto& c : cases) {
    const auto got = parse_cpu_list(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      // The message is the offending piece alone, so for "0,,1" and for empty text it is expected
      // to be empty as well.
      EXPECT_EQ(got.error().message(), c.bad) << c.text;
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      // Vectors compare by position, so " 2,0-1 " must give 2, 0, 1 as written, not sorted.
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(CpuList, ReadFailureNamesThePathAndTheSystemError) {
  const auto got = online_cpus("/nonexistent/online");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "failed to read the online CPU list from /nonexistent/online: No such file or "
            "directory (os error 2)");
  EXPECT_TRUE(online_cpus().ok());
}

}  // namespace
}  // namespace orvane::capture
