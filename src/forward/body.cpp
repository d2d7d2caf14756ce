#include "forward/body.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "common/utf8.hpp"

namespace orvane::forward {
namespace {

void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The escape for byte `b`, or an empty view when the byte is copied unchanged.
std::string_view short_escape(unsigned char b) {
  switch (b) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0A:
      return "\\n";
    case 0x0C:
      return "\\f";
    case 0x0D:
      return "\\r";
    default:
      return {};
  }
}

Status append_string(std::string& out, std::string_view key, std::string_view text) {
  if (!utf8::valid(text)) return Error(fmt::format("string member \"{}\" is not valid UTF-8", key));
  constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Copy runs of plain bytes in one go; only quote, backslash and bytes below 0x20 change.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    if (const std::string_view esc = short_escape(b); !esc.empty()) {
      out.append(esc);
    } else {
      out.append("\\u00");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
  return {};
}

}  // namespace

Status encode_event_body(const capture::EbpfEvent& event, std::string& out) {
  out.clear();
  out.append("{\"ts\":");
  append_number(out, event.ts);
  out.append(",\"src_ip\":");
  if (Status s = append_string(out, "src_ip", event.src_ip); !s) return s;
  out.append(",\"dst_port\":");
  append_number(out, event.dst_port);
  out.append(",\"proto\":");
  if (Status s = append_string(out, "proto", event.proto); !s) return s;
  out.append(",\"tcp_flags\":");
  append_number(out, event.tcp_flags);
  out.append(",\"pkt_size\":");
  append_number(out, event.pkt_size);
  out.append(",\"ttl\":");
  append_number(out, event.ttl);
  out.append(",\"iface\":");
  if (Status s = append_string(out, "iface", event.iface); !s) return s;
  if (event.pid) {
    out.append(",\"pid\":");
    append_number(out, *event.pid);
  }
  if (event.comm) {
    out.append(",\"comm\":");
    if (Status s = append_string(out, "comm", *event.comm); !s) return s;
  }
  if (event.namespace_) {
    out.append(",\"namespace\":");
    if (Status s = append_string(out, "namespace", *event.namespace_); !s) return s;
  }
  out.push_back('}');
  return {};
}

std::string event_endpoint_url(std::string_view gate_url) {
  constexpr std::string_view kPath = "/kernel-event";
  std::string url;
  url.reserve(gate_url.size() + kPath.size());
  url.append(gate_url);
  url.append(kPath);
  return url;
}

}  // namespace orvane::forward
