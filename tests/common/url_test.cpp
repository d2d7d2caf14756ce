// How a URL's text is read, and shown.
#include "common/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace orvane::url {
namespace {

TEST(RedactUrl, HidesThePasswordOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pass@host/x", "https://user:***@host/x"},
      {"HTTP://u:p:q@h:80?a#b", "HTTP://u:***@h:80?a#b"},
      {"https://u:p@ss@host", "https://u:***@host"},  // userinfo ends at the last '@'
      {"http:/u:p@h", "http:/u:***@h"},
      {"https://user@host", "https://user@host"},
      {"https://user:@host", "https://user:@host"},
      {"https://host/p:q@r", "https://host/p:q@r"},  // '@' in the path, query or fragment
      {"https://host?x=a:b@c", "https://host?x=a:b@c"},
      {"https://host#a:b@c", "https://host#a:b@c"},
      {"https://[::1]:8080/x", "https://[::1]:8080/x"},
      {"gate.example", "gate.example"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(redacted(url), shown) << url;
}

}  // namespace
}  // namespace orvane::url
