#include "forward/body.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/hex.hpp"
#include "common/utf8.hpp"

namespace orvane::forward {
namespace {

// The body is written through a pointer into room sized for the worst case, so no write
// checks capacity; the reused buffer keeps its room from one event to the next.
class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  char* end() const { return p_; }

  void text(std::string_view t) {
    std::memcpy(p_, t.data(), t.size());
    p_ += t.size();
  }

  void number(std::uint64_t value) { p_ = std::to_chars(p_, p_ + 20, value).ptr; }

  // A string member's value: quote, backslash and bytes below 0x20 are escaped, every other
  // byte is copied; runs of plain bytes are copied in one go.
  void string(std::string_view t) {
    *p_++ = '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto b = static_cast<unsigned char>(t[i]);
      if (b >= 0x20 && b != '"' && b != '\\') continue;
      text(t.substr(run, i - run));
      run = i + 1;
      *p_++ = '\\';
      switch (b) {
        case '"':
          *p_++ = '"';
          break;
        case '\\':
          *p_++ = '\\';
          break;
        case 0x08:
          *p_++ = 'b';
          break;
        case 0x09:
          *p_++ = 't';
          break;
        case 0x0A:
          *p_++ = 'n';
          break;
        case 0x0C:
          *p_++ = 'f';
          break;
        case 0x0D:
          *p_++ = 'r';
          break;
        default:
          text("u00");
          p_ = hex::write_byte(p_, b);
      }
    }
    text(t.substr(run));
    *p_++ = '"';
  }

 private:
  char* p_;
};

// Room for a string member's value: each byte escapes to at most six.
constexpr std::size_t string_room(std::string_view t) { return 2 + 6 * t.size(); }

}  // namespace

Status encode_event_body(const event::EbpfEvent& event, std::string& out) {
  out.clear();
  // Every string is checked first, in member order, so the first bad one is the one reported.
  using Text = std::optional<std::string_view>;
  const std::pair<std::string_view, Text> strings[] = {
      {"src_ip", event.src_ip.view()},
      {"proto", event.proto},
      {"iface", event.iface},
      {"comm", event.comm ? Text(*event.comm) : std::nullopt},
      {"namespace", event.namespace_ ? Text(*event.namespace_) : std::nullopt}};
  // Keys and punctuation (107 bytes) and six numbers of at most 20 digits each.
  std::size_t room = 107 + 6 * 20;
  for (const auto& [key, value] : strings) {
    if (!value) continue;
    if (!utf8::valid(*value)) {
      return Error(fmt::format("string member \"{}\" is not valid UTF-8", key));
    }
    room += string_room(*value);
  }

  out.resize(room);
  Writer w(out.data());
  w.text("{\"ts\":");
  w.number(event.ts);
  w.text(",\"src_ip\":");
  w.string(event.src_ip);
  w.text(",\"dst_port\":");
  w.number(event.dst_port);
  w.text(",\"proto\":");
  w.string(event.proto);
  w.text(",\"tcp_flags\":");
  w.number(event.tcp_flags);
  w.text(",\"pkt_size\":");
  w.number(event.pkt_size);
  w.text(",\"ttl\":");
  w.number(event.ttl);
  w.text(",\"iface\":");
  w.string(event.iface);
  if (event.pid) {
    w.text(",\"pid\":");
    w.number(*event.pid);
  }
  if (event.comm) {
    w.text(",\"comm\":");
    w.string(*event.comm);
  }
  if (event.namespace_) {
    w.text(",\"namespace\":");
    w.string(*event.namespace_);
  }
  w.text("}");
  out.resize(static_cast<std::size_t>(w.end() - out.data()));
  return {};
}

}  // namespace orvane::forward
