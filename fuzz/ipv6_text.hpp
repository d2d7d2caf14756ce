// The RFC 5952 text of a 16-byte address, from the C library: glibc's inet_ntop already
// follows the RFC, except that it writes an IPv4-compatible address (::a.b.c.d, deprecated)
// with a dotted quad where the RFC wants hex.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string ipv6_text(const std::uint8_t* a) {
  bool compatible = a[12] != 0 || a[13] != 0;
  for (int i = 0; i < 12; ++i) compatible = compatible && a[i] == 0;
  if (compatible) {
    char text[16];
    std::snprintf(text, sizeof text, "::%x:%x", a[12] << 8 | a[13], a[14] << 8 | a[15]);
    return text;
  }
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, a, text, sizeof text) == nullptr) return "?";
  return text;
}
