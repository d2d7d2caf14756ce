/*
 * Finds the parts of a URL by position, without decoding anything. head() sets the bounds of the
 * authority, and password() and host() search only inside them, so an '@' or ':' in the path or
 * query is not mistaken for theirs. redacted() replaces the span that password() reports in its
 * own copy. The views handed out point into the caller's text, which must outlive them.
 */
#include "common/url.hpp"

namespace orvane::url {
namespace {

constexpr bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Head> head(std::string_view url) {
  if (url.empty() || !alpha(url[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < url.size() && (alpha(url[colon]) || digit(url[colon]) || url[colon] == '+' ||
                                url[colon] == '-' || url[colon] == '.')) {
    ++colon;
  }
  if (colon >= url.size() || url[colon] != ':') return std::nullopt;
  Head h;
  h.scheme = url.substr(0, colon);
  h.authority = colon + 1;
  while (h.authority < url.size() && url[h.authority] == '/') ++h.authority, ++h.slashes;
  h.path = url.find_first_of("/?#", h.authority);
  if (h.path == std::string_view::npos) h.path = url.size();
  return h;
}

std::optional<Span> password(std::string_view url) {
  const auto h = head(url);
  if (!h) return std::nullopt;
  const std::string_view authority = url.substr(h->authority, h->path - h->authority);
  // The last '@' ends the user information, so a password may itself hold one: "u:p@s@h" gives
  // "p@s".
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::nullopt;
  return Span{h->authority + colon + 1, at - colon - 1};
}

std::optional<std::string_view> host(std::string_view url) {
  const auto h = head(url);
  if (!h) return std::nullopt;
  std::string_view authority = url.substr(h->authority, h->path - h->authority);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view name = authority;
  // Brackets are handled before the port, since an IPv6 literal has colons of its own.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = authority.substr(1, close - 1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    name = authority.substr(0, colon);
  }
  if (name.empty()) return std::nullopt;
  return name;
}

std::string redacted(std::string_view url) {
  std::string shown(url);
  if (const auto pw = password(url)) shown.replace(pw->offset, pw->length, "***");
  return shown;
}

}  // namespace orvane::url
