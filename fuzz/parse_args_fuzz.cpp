// parse_args on an argument list and environment made from the input, then scrub_secret on the
// same list. Input: one flag byte, then NUL-separated strings: ORVANE_GATE_URL's value (flag 1),
// ORVANE_HMAC_SECRET's value (flag 2), the program path (flag 4), then the arguments.
//
// Properties: help and the version go to standard output with status 0 and usage errors to
// standard error with status 2, all of it valid UTF-8 without control characters other than line
// feeds; neither the secret's value nor the password of the collector URL changes what is written
// (the same input with another one of the same length writes the same bytes); and once parsed,
// scrub_secret leaves the secret nowhere in the argument list and the URL's password as '*' bytes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/utf8.hpp"
#include "common/version.hpp"
#include "config/args.hpp"
#include "fuzz_check.hpp"

namespace {

using orvane::config::Args;
using orvane::config::ParseExit;

struct Input {
  std::optional<std::string> gate_env;
  std::optional<std::string> secret_env;
  std::vector<std::string> argv;
};

Input read_input(const std::uint8_t* data, std::size_t size) {
  Input in;
  if (size == 0) return in;
  const std::uint8_t flags = data[0];
  std::vector<std::string> strings;
  std::string current;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      strings.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  strings.push_back(std::move(current));
  std::size_t next = 0;
  const auto take = [&]() -> std::string { return next < strings.size() ? strings[next++] : ""; };
  if (flags & 1) in.gate_env = take();
  if (flags & 2) in.secret_env = take();
  in.argv.push_back((flags & 4) ? take() : "orvane-sensor");
  while (next < strings.size()) in.argv.push_back(strings[next++]);
  return in;
}

std::variant<Args, ParseExit> parse(const Input& in) {
  const std::vector<std::string_view> views(in.argv.begin(), in.argv.end());
  return orvane::config::parse_args(views,
                                    [&](std::string_view name) -> std::optional<std::string> {
                                      if (name == "ORVANE_GATE_URL") return in.gate_env;
                                      if (name == "ORVANE_HMAC_SECRET") return in.secret_env;
                                      return std::nullopt;
                                    });
}

// Where a secret's value stands: the environment, or argument i (whole, or after "=").
struct SecretSlot {
  bool env = false;
  std::size_t arg = 0;
  std::size_t offset = 0;
};

std::vector<SecretSlot> secret_slots(const Input& in) {
  constexpr std::string_view kLong = "--hmac-secret";
  std::vector<SecretSlot> slots;
  if (in.secret_env) slots.push_back({true, 0, 0});
  for (std::size_t i = 1; i < in.argv.size(); ++i) {
    const std::string& a = in.argv[i];
    if (a == "--") break;  // what follows is no option, only stray arguments shown in errors
    if (a == kLong && i + 1 < in.argv.size()) slots.push_back({false, i + 1, 0});
    if (a.size() > kLong.size() && a.starts_with(kLong) && a[kLong.size()] == '=') {
      slots.push_back({false, i, kLong.size() + 1});
    }
  }
  return slots;
}

std::string& slot_text(Input& in, const SecretSlot& s) {
  return s.env ? *in.secret_env : in.argv[s.arg];
}

// The password of a URL's user information, as offset and length: after "scheme:" and any
// slashes, the authority runs to the first '/', '?' or '#'; the user information ends at its
// last '@' and the password starts after its first ':'.
std::optional<std::pair<std::size_t, std::size_t>> url_password(std::string_view u) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (u.empty() || !letter(u[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < u.size() && (letter(u[i]) || (u[i] >= '0' && u[i] <= '9') ||
                          std::string_view("+-.").find(u[i]) != std::string_view::npos)) {
    ++i;
  }
  if (i == u.size() || u[i] != ':') return std::nullopt;
  ++i;
  while (i < u.size() && u[i] == '/') ++i;
  std::size_t end = i;
  while (end < u.size() && u[end] != '/' && u[end] != '?' && u[end] != '#') ++end;
  std::size_t at = end;
  while (at > i && u[at - 1] != '@') --at;
  if (at == i) return std::nullopt;  // no '@'
  --at;
  std::size_t colon = i;
  while (colon < at && u[colon] != ':') ++colon;
  if (colon + 1 >= at) return std::nullopt;  // no password, or an empty one
  return std::pair{colon + 1, at - colon - 1};
}

// Where a collector URL stands: the environment, or argument i (whole, or after "=").
std::vector<SecretSlot> gate_slots(const Input& in) {
  constexpr std::string_view kLong = "--gate-url";
  std::vector<SecretSlot> slots;
  if (in.gate_env) slots.push_back({true, 0, 0});
  for (std::size_t i = 1; i < in.argv.size(); ++i) {
    const std::string& a = in.argv[i];
    if (a == "--") break;
    if (a == kLong && i + 1 < in.argv.size()) slots.push_back({false, i + 1, 0});
    if (a.size() > kLong.size() && a.starts_with(kLong) && a[kLong.size()] == '=') {
      slots.push_back({false, i, kLong.size() + 1});
    }
  }
  return slots;
}

bool same_args(const Args& a, const Args& b) {
  return a.iface == b.iface && a.gate_url == b.gate_url && a.batch_size == b.batch_size &&
         a.flush_interval_ms == b.flush_interval_ms && a.ports == b.ports &&
         a.max_in_flight == b.max_in_flight && a.stop_timeout_ms == b.stop_timeout_ms &&
         a.metrics_listen == b.metrics_listen && a.gate_ca_file == b.gate_ca_file &&
         a.gate_client_cert == b.gate_client_cert && a.gate_client_key == b.gate_client_key;
}

std::size_t occurrences(const std::vector<std::string>& args, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& a : args) {
    for (std::size_t at = a.find(needle); at != std::string::npos; at = a.find(needle, at + 1)) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in = read_input(data, size);
  const auto result = parse(in);

  if (const auto* exit = std::get_if<ParseExit>(&result)) {
    FUZZ_CHECK(exit->status == 0 || exit->status == 2);
    if (exit->status == 0) {
      FUZZ_CHECK(exit->err.empty() &&
                 (exit->out.starts_with("Usage: ") ||
                  exit->out == "orvane-sensor " + std::string(orvane::version()) + "\n"));
    } else {
      FUZZ_CHECK(exit->out.empty() && exit->err.starts_with("error: "));
      FUZZ_CHECK(exit->err.ends_with("For more information, try '--help'.\n"));
    }
    FUZZ_CHECK(orvane::utf8::valid(exit->out) && orvane::utf8::valid(exit->err));
    for (const std::string* text : {&exit->out, &exit->err}) {
      for (const char c : *text) {
        FUZZ_CHECK(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F));
      }
      for (std::size_t at = text->find('\xC2'); at != std::string::npos;
           at = text->find('\xC2', at + 1)) {
        const auto next = static_cast<unsigned char>((*text)[at + 1]);
        FUZZ_CHECK(next < 0x80 || next > 0x9F);  // no C1 control
      }
    }
  } else {
    const Args& args = std::get<Args>(result);
    for (const std::string* text : {&args.iface, &args.gate_url, &args.hmac_secret, &args.ports}) {
      FUZZ_CHECK(orvane::utf8::valid(*text));
    }
    FUZZ_CHECK(args.max_in_flight != 0);
    FUZZ_CHECK(args.source_burst != 0 && args.ban_seconds != 0);
    for (const auto* text : {&args.metrics_listen, &args.gate_ca_file, &args.gate_client_cert,
                             &args.gate_client_key}) {
      FUZZ_CHECK(!*text || orvane::utf8::valid(**text));
    }
    // A client certificate comes with its key, or neither does.
    FUZZ_CHECK(args.gate_client_cert.has_value() == args.gate_client_key.has_value());
    // Pins go in an absolute path, a ring buffer is whole pages and a power of 2.
    FUZZ_CHECK((args.hand_over == orvane::config::HandOver::pins) == !args.pin_dir.empty());
    FUZZ_CHECK(args.pin_dir.empty() || args.pin_dir.front() == '/');
    FUZZ_CHECK(!args.release_pins || args.release_pins->starts_with('/'));
    FUZZ_CHECK(args.ring_kib == 0 || (args.ring_kib >= 4 && args.ring_kib <= (1u << 20) &&
                                      (args.ring_kib & (args.ring_kib - 1)) == 0));
  }

  // Another secret of the same length, with the same validity and option-likeness, for every
  // place a secret can stand: nothing written may change.
  for (const SecretSlot& slot : secret_slots(in)) {
    Input other = in;
    std::string& text = slot_text(other, slot);
    const std::string_view value = std::string_view(text).substr(slot.offset);
    if (value.empty() || !orvane::utf8::valid(value) || value.front() == '-') continue;
    text.replace(slot.offset, std::string::npos, std::string(value.size(), 'Z'));
    const auto again = parse(other);
    FUZZ_CHECK(result.index() == again.index());
    if (const auto* exit = std::get_if<ParseExit>(&result)) {
      const auto& exit2 = std::get<ParseExit>(again);
      FUZZ_CHECK(exit->status == exit2.status && exit->out == exit2.out && exit->err == exit2.err);
    } else {
      FUZZ_CHECK(same_args(std::get<Args>(result), std::get<Args>(again)));
    }
  }

  // Another password of the same length in the collector URL: nothing written may change. The
  // URL's other characters and its UTF-8 validity stay as they were.
  if (std::holds_alternative<ParseExit>(result)) {
    for (const SecretSlot& slot : gate_slots(in)) {
      Input other = in;
      std::string& text = slot.env ? *other.gate_env : other.argv[slot.arg];
      const auto pw = url_password(std::string_view(text).substr(slot.offset));
      if (!pw) continue;
      const std::size_t from = slot.offset + pw->first;
      const bool was_valid = orvane::utf8::valid(text);
      text.replace(from, pw->second, std::string(pw->second, 'Z'));
      if (orvane::utf8::valid(text) != was_valid) continue;
      const auto again = parse(other);
      FUZZ_CHECK(std::holds_alternative<ParseExit>(again));
      const auto& exit = std::get<ParseExit>(result);
      const auto& exit2 = std::get<ParseExit>(again);
      FUZZ_CHECK(exit.status == exit2.status && exit.out == exit2.out && exit.err == exit2.err);
    }
  }

  // Once parsed, the collector URL on the command line keeps its length and shape, with its
  // password turned to '*' bytes.
  if (std::holds_alternative<Args>(result)) {
    std::vector<std::string> scrubbed = in.argv;
    std::vector<char*> argv;
    for (auto& a : scrubbed) argv.push_back(a.data());
    argv.push_back(nullptr);
    orvane::config::scrub_secret(static_cast<int>(scrubbed.size()), argv.data());
    for (const SecretSlot& slot : gate_slots(in)) {
      if (slot.env) continue;
      std::string want = in.argv[slot.arg];
      if (const auto pw = url_password(std::string_view(want).substr(slot.offset))) {
        want.replace(slot.offset + pw->first, pw->second, std::string(pw->second, '*'));
      }
      FUZZ_CHECK(std::string(argv[slot.arg]) == want);
    }
  }

  // A secret taken from the command line is gone from it after scrub_secret, when it stands
  // exactly once in the list; nothing else in the list changes.
  const auto* args = std::get_if<Args>(&result);
  if (args == nullptr || in.secret_env || args->hmac_secret.empty()) return 0;
  const std::string& secret = args->hmac_secret;
  if (std::all_of(secret.begin(), secret.end(), [](char c) { return c == 'x'; })) return 0;
  if (occurrences(in.argv, secret) != 1) return 0;
  std::vector<std::string> scrubbed = in.argv;
  std::vector<char*> argv;
  for (auto& a : scrubbed) argv.push_back(a.data());
  argv.push_back(nullptr);
  orvane::config::scrub_secret(static_cast<int>(scrubbed.size()), argv.data());
  std::vector<bool> gate_arg(in.argv.size(), false);
  for (const SecretSlot& slot : gate_slots(in)) {
    if (!slot.env) gate_arg[slot.arg] = true;
  }
  for (std::size_t i = 0; i < scrubbed.size(); ++i) {
    const bool held_secret = in.argv[i].find(secret) != std::string::npos;
    if (held_secret) {
      FUZZ_CHECK(scrubbed[i].find(secret) == std::string::npos);
    } else if (!gate_arg[i]) {
      FUZZ_CHECK(scrubbed[i] == in.argv[i]);  // the URL's own check is above
    }
  }
  return 0;
}
