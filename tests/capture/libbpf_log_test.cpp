/*
 * Checks how a failed BPF load is put into words: tail_lines reduces a raw log to a few printable
 * lines, LoadLog keeps a log and adds its lines to an Error's chain, and libbpf_error_text words a
 * code. Plain strings and numbers go in, so no object is loaded.
 */
#include "capture/libbpf_log.hpp"

#include <gtest/gtest.h>

namespace orvane::capture {
namespace {

using Lines = std::vector<std::string>;

TEST(LibbpfLog, TailKeepsTheLastLinesBoundedAndPrintable) {
  struct Case {
    const char* name;
    std::string log;
    std::size_t max_lines;
    // The "..." comes on top of this bound: at 5, "abcdefgh" becomes eight bytes.
    std::size_t max_bytes;
    Lines want;
  };
  const Case cases[] = {
      {"last lines, oldest first", "a\nb\nc\nd\n", 2, 80, {"c", "d"}},
      {"no final line feed", "a\nb", 8, 80, {"a", "b"}},
      {"empty and blank lines do not count", "a\n\nb  \r\n\n \n", 2, 80, {"a", "b"}},
      {"fewer lines than asked", "only\n", 8, 80, {"only"}},
      {"nothing", "\n\n", 8, 80, {}},
      {"long line cut and marked", "abcdefgh\n", 8, 5, {"abcde..."}},
      {"cut never splits a character",
       "ab\xC3\xA9"
       "cd\n",
       8,
       3,
       {"ab..."}},
      {"a line of exactly the bound stays whole", "abcde\n", 8, 5, {"abcde"}},
      {"controls and stray bytes shown as escapes",
       "x\x1b[31my\x7f\xFF\xC2\x85z\n",
       8,
       80,
       {"x\\x1b[31my\\x7f\\xff\\u{85}z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tail_lines(c.log, c.max_lines, c.max_bytes), c.want);
  }
}

TEST(LibbpfLog, LinesFollowTheErrorsOwnCauses) {
  LoadLog log;
  log.keep("0: R1=ctx()\ninvalid access to packet\nprocessed 2 insns\n");
  const Error e = log.explain(Error::with_cause("could not be loaded", "Permission denied"));
  EXPECT_EQ(e.chain(),
            (Lines{"could not be loaded", "Permission denied", "verifier: 0: R1=ctx()",
                   "verifier: invalid access to packet", "verifier: processed 2 insns"}));
  // With no log kept, the chain gains nothing.
  EXPECT_EQ(LoadLog().explain(Error("unchanged")).chain(), Lines{"unchanged"});
}

TEST(LibbpfLog, OwnCodesGetLibbpfsText) {
  // libbpf numbers its own errors from 4000, above the system's errno values such as 13.
  EXPECT_EQ(libbpf_error_text(4001), "BPF object format invalid (libbpf error 4001)");
  EXPECT_EQ(libbpf_error_text(4007), "Kernel verifier blocks program loading (libbpf error 4007)");
  EXPECT_EQ(libbpf_error_text(13), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace orvane::capture
