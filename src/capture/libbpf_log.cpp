/*
 * Receives each message libbpf prints and sends it one of two ways. A program load log goes to the
 * innermost LoadLog open on the calling thread, whose explain() later adds its last lines to an
 * error; other text is split into lines and logged. Both ways pass through tail_lines, which
 * bounds and escapes the text. The open LoadLogs form a per-thread stack, so they must be
 * destroyed in reverse order on the thread that made them.
 */
#include "capture/libbpf_log.hpp"

#include <bpf/libbpf.h>
#include <fmt/format.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <optional>

#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace orvane::capture {
namespace {

// The LoadLog open on this thread, innermost first through outer_.
thread_local LoadLog* t_open = nullptr;

// libbpf frames a kernel log as "-- BEGIN PROG LOAD LOG --\n" ... "-- END PROG LOAD LOG --\n"
// inside one message (BTF logs alike, with "BTF" for "PROG").
struct KernelLog {
  bool program;
  std::string_view body;
};

// The body returned is a view into `text`, so the caller must keep that text alive while using it.
std::optional<KernelLog> find_kernel_log(std::string_view text) {
  const std::size_t begin = text.find("-- BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t header_end = text.find('\n', begin);
  const std::string_view header = text.substr(begin, header_end - begin);
  if (header.find(" LOG --") == std::string_view::npos) return std::nullopt;
  if (header_end == std::string_view::npos) return KernelLog{false, {}};
  std::string_view body = text.substr(header_end + 1);
  // Searched from the back, so an earlier "-- END " inside the log does not cut it short; with no
  // end marker the body runs to the end of the text.
  if (const std::size_t end = body.rfind("-- END "); end != std::string_view::npos) {
    body = body.substr(0, end);
  }
  return KernelLog{header.find("PROG") != std::string_view::npos, body};
}

std::string vformat(const char* format, va_list args) {
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and `args` stays intact
  // for a second pass.
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // `n` leaves out the terminator: 511 characters fit in the buffer, 512 need the second pass.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
  // A program load log can run to megabytes; only its tail is kept afterwards.
  std::string text(static_cast<std::size_t>(n), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

int print_libbpf(libbpf_print_level level, const char* format, va_list args) {
  const logging::Level ours = level == LIBBPF_WARN   ? logging::Level::Warn
                              : level == LIBBPF_INFO ? logging::Level::Info
                                                     : logging::Level::Debug;
  // Checked before formatting, so a message at a disabled level costs nothing more.
  if (!logging::enabled(ours)) return 0;
  const std::string text = vformat(format, args);
  std::vector<std::string> lines;
  if (const auto log = find_kernel_log(text)) {
    // A kept log is not logged as well; it shows up only through explain().
    if (log->program && t_open != nullptr) {
      t_open->keep(log->body);
      return 0;
    }
    // Outside a load, or a BTF log: its end, as lines of their own.
    lines = tail_lines(text.substr(0, log->body.data() - text.data()), 1, LoadLog::kMaxLineBytes);
    for (std::string& line : tail_lines(log->body, LoadLog::kMaxLines, LoadLog::kMaxLineBytes)) {
      lines.push_back(std::move(line));
    }
  } else {
    lines = tail_lines(text, SIZE_MAX, SIZE_MAX);
  }
  for (const std::string& line : lines) logging::record(ours, line);
  return 0;
}

}  // namespace

void route_libbpf_output() { libbpf_set_print(&print_libbpf); }

std::string libbpf_error_text(int err) {
  if (err < __LIBBPF_ERRNO__START || err >= __LIBBPF_ERRNO__END) return system_error_text(err);
  char text[128] = "";
  // libbpf 1.1 has no text for every code of its own (4006 prints as "(null)").
  if (libbpf_strerror(err, text, sizeof text) != 0 || std::string_view(text) == "(null)") {
    return fmt::format("libbpf error {}", err);
  }
  return fmt::format("{} (libbpf error {})", text, err);
}

// Walks back from the end and stops at `max_lines`, so a huge log is not scanned whole. Blank
// lines do not count: "a\n\nb\n" with a limit of 2 gives "a", "b".
std::vector<std::string> tail_lines(std::string_view text, std::size_t max_lines,
                                    std::size_t max_bytes) {
  std::deque<std::string_view> kept;
  while (!text.empty() && max_lines > 0) {
    std::size_t start = text.rfind('\n', text.size() - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(start);
    text = text.substr(0, start == 0 ? 0 : start - 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    kept.push_front(line);
    if (kept.size() == max_lines) break;
  }
  std::vector<std::string> lines;
  lines.reserve(kept.size());
  for (std::string_view line : kept) {
    if (line.size() <= max_bytes) {
      lines.push_back(unicode::escaped(line, unicode::Escape::controls));
      continue;
    }
    // Backs off UTF-8 continuation bytes: with a limit of 200 and a three-byte character starting
    // at byte 199, the cut moves to 199. Escapes and "..." come on top of the limit.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    lines.push_back(unicode::escaped(line.substr(0, cut), unicode::Escape::controls) + "...");
  }
  return lines;
}

LoadLog::LoadLog() : outer_(t_open) { t_open = this; }

LoadLog::~LoadLog() { t_open = outer_; }

// A later log replaces the lines of an earlier one.
void LoadLog::keep(std::string_view log) { lines_ = tail_lines(log, kMaxLines, kMaxLineBytes); }

Error LoadLog::explain(Error error) const {
  if (lines_.empty()) return error;
  std::vector<std::string> chain = error.chain();
  for (const std::string& line : lines_) chain.push_back("verifier: " + line);
  // Rebuilt from the innermost cause outwards, since context() wraps what is there: for A, B and
  // one verifier line, the line comes first, then B, then A.
  Error out(std::move(chain.back()));
  for (std::size_t i = chain.size() - 1; i-- > 0;)
    out = std::move(out).context(std::move(chain[i]));
  return out;
}

}  // namespace orvane::capture
