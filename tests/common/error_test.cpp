#include <gtest/gtest.h>

#include <cerrno>

#include "common/error.hpp"

namespace orvane {
namespace {

TEST(ErrorReport, NoCauseIsOneLine) {
  EXPECT_EQ(format_error_report(Error("missing orvane_xdp XDP program in ELF")),
            "Error: missing orvane_xdp XDP program in ELF\n");
}

TEST(ErrorReport, OneCauseIsIndentedByFourSpaces) {
  const Error e = Error::with_cause("no se pudo leer /opt/orvane-ebpf.o", "No such file\nor dir");
  EXPECT_EQ(format_error_report(e),
            "Error: no se pudo leer /opt/orvane-ebpf.o\n"
            "\n"
            "Caused by:\n"
            "    No such file\n"
            "    or dir\n");
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
  Error e = Error("root cause\nsecond line");
  e = std::move(e).context("middle");
  e = std::move(e).context("upper");
  e = std::move(e).context("top");
  EXPECT_EQ(format_error_report(e),
            "Error: top\n"
            "\n"
            "Caused by:\n"
            "    0: upper\n"
            "    1: middle\n"
            "    2: root cause\n"
            "       second line\n");
}

TEST(ErrorReport, ContextKeepsTheChain) {
  const Error e = Error::with_cause("cast to Xdp program", "wrong kind").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"cast to Xdp program", "wrong kind"}));
}

TEST(SystemErrorText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(ResultType, HoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  Status fine;
  Status failed = Error("x");
  EXPECT_TRUE(fine.ok());
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace orvane
