#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Where the parts of a URL's head stand, read from its text alone.
namespace orvane::url {

struct Head {
  std::string_view scheme;    // before the first ':', without it
  std::size_t slashes = 0;    // the '/' characters right after "scheme:"
  std::size_t authority = 0;  // offset of the authority: after those slashes
  std::size_t path = 0;       // offset of the first '/', '?' or '#' after it, or the length
};

// Nothing when the text does not start with a scheme (a letter, then letters, digits, '+', '-'
// or '.') and ':'.
std::optional<Head> head(std::string_view url);

// The password of the authority's user information (the text before the authority's last '@',
// after its first ':'), as offset and length in `url`; nothing when there is none or it is empty.
struct Span {
  std::size_t offset;
  std::size_t length;
};
std::optional<Span> password(std::string_view url);

// The host of the authority: after its user information, without the port, and an IPv6
// literal without its brackets; nothing when there is no head or the host is empty.
std::optional<std::string_view> host(std::string_view url);

// The URL as it may be shown or logged: a password in its user information becomes "***".
// Requests use the URL itself.
std::string redacted(std::string_view url);

}  // namespace orvane::url
