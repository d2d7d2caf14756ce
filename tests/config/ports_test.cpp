#include <gtest/gtest.h>

#include "config/args.hpp"

namespace orvane::config {
namespace {

using Ports = std::vector<std::uint16_t>;

TEST(ParsePorts, Table) {
  struct Case {
    std::string text;
    Ports want;
  };
  const Case cases[] = {
      {"80, 443 ,,x,-1,70000,+22,0080,80", {80, 443, 22, 80, 80}},
      {"", {}},
      {",", {}},
      {" 8108 ", {8108}},
      {"81 08", {}},
      {"0", {0}},
      {"8108,8332,3000,28332,28333,28334,28335", {8108, 8332, 3000, 28332, 28333, 28334, 28335}},
      {"65535,65536,99999999999999999999", {65535}},
      {"+,-,+-1,1+", {}},
      {"\t\n\v\f\r7\t", {7}},
      // Two- and three-byte white space: U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028,
      // U+2029, U+202F, U+205F, U+3000.
      {"\xC2\x85"
       "1\xC2\xA0,\xE1\x9A\x80"
       "2\xE2\x80\x80,\xE2\x80\x8A"
       "3\xE2\x80\xA8,"
       "\xE2\x80\xA9"
       "4\xE2\x80\xAF,\xE2\x81\x9F"
       "5\xE3\x80\x80",
       {1, 2, 3, 4, 5}},
      // Not white space: zero-width space U+200B, and a lone byte of a broken sequence.
      {"\xE2\x80\x8B"
       "9,9\xE2\x80,\xA0"
       "9",
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ports(c.text), c.want) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace orvane::config
