#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/file.hpp"
#include "support/temp_dir.hpp"

namespace orvane {
namespace {

using namespace std::string_literals;

void write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// What is read, or why not, for every kind of path; a 16-byte limit stands in for the probe's.
TEST(ReadRegularFile, ReadsOnlyRegularFilesUpToTheLimit) {
  test::TempDir dir;
  write(dir.path("small"),
        "\x7f"
        "ELF\0 bytes"s);
  write(dir.path("at-limit"), std::string(16, 'x'));
  write(dir.path("over-limit"), std::string(17, 'x'));
  write(dir.path("empty"), "");
  std::filesystem::create_symlink(dir.path("small"), dir.path("link"));
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, dir.path("sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  const std::string too_large = "larger than the 16-byte limit for a test file";
  struct Case {
    std::string path;
    std::string content;  // when read
    std::string error;    // when refused
  };
  const Case cases[] = {
      {dir.path("small"),
       "\x7f"
       "ELF\0 bytes"s,
       ""},
      {dir.path("at-limit"), std::string(16, 'x'), ""},
      {dir.path("empty"), "", ""},
      {dir.path("link"),
       "\x7f"
       "ELF\0 bytes"s,
       ""},
      {dir.path("over-limit"), "", too_large},
      {dir.path("missing"), "", "No such file or directory (os error 2)"},
      {"", "", "No such file or directory (os error 2)"},
      {dir.path(""), "", "Is a directory (os error 21)"},
      {"/dev/zero", "", "not a regular file (character device)"},
      {dir.path("fifo"), "", "not a regular file (FIFO)"},
      {dir.path("sock"), "", "not a regular file (socket)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = read_regular_file(c.path, 16, "a test file");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{c.error});
    }
  }
  close(sock);
}

// Files of /proc report size 0 and read longer: the limit holds for what is read, to the byte.
TEST(ReadRegularFile, SizeZeroFileIsHeldToTheLimitAsItIsRead) {
  const auto refused = read_regular_file("/proc/self/status", 64, "a test file");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "larger than the 64-byte limit for a test file");
  const auto status = read_regular_file("/proc/self/status", 1 << 20, "a test file");
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(status->starts_with("Name:\t")) << *status;
  // /proc/self/cmdline stays the same from one read to the next: its exact length is the bound.
  const auto cmdline = read_file("/proc/self/cmdline");
  ASSERT_TRUE(cmdline.ok());
  const std::size_t length = cmdline->size();
  ASSERT_GT(length, 0u);
  const auto at_limit = read_regular_file("/proc/self/cmdline", length, "a test file");
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
  EXPECT_EQ(*at_limit, *cmdline);
  EXPECT_FALSE(read_regular_file("/proc/self/cmdline", length - 1, "a test file").ok());
}

// The size decides before any byte is read: 2 GiB of holes cost nothing.
TEST(ReadRegularFile, SparseFilePastTheLimitIsRefusedUnread) {
  test::TempDir dir;
  { std::ofstream(dir.path("sparse")); }
  ASSERT_EQ(truncate(dir.path("sparse").c_str(), off_t{1} << 31), 0);
  const auto got = read_regular_file(dir.path("sparse"), std::size_t{64} << 20, "a probe object");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "larger than the 64 MiB limit for a probe object");
}

}  // namespace
}  // namespace orvane
