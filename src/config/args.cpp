/*
 * Turns the command line and the environment into the sensor's settings, or into a text and a
 * status to exit with. Values pass through one array of optional strings with a slot for each row
 * of the option table: the command line fills it first, the environment then fills slots still
 * empty, and the settings are built from the result. The order matters, as a filled slot is what
 * makes the command line win. The first stage that yields an exit ends parsing. Wiping secrets
 * from the argument vector is a separate step that scans the arguments again by itself.
 */
#include "config/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "common/decimal.hpp"
#include "common/ip_prefix.hpp"
#include "common/listen_address.hpp"
#include "common/unicode.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "config/options.hpp"

namespace orvane::config {
namespace {

using namespace options;

// Help and version are not rows of kOptions, since they end parsing and leave no value. help_text
// adds their two lines itself, and name_option recognises their names.
constexpr std::string_view kHelpText = "Muestra esta ayuda";
constexpr std::string_view kVersionText = "Muestra la versión";

using Values = std::array<std::optional<std::string>, kOptions.size()>;

// Text from the command line or the environment, escaped so that it cannot break or colour the
// line that shows it.
std::string for_display(std::string_view text) {
  return unicode::escaped(text, unicode::Escape::display);
}

std::string display_name(const OptionSpec& option) {
  if (option.flag) return fmt::format("--{}", option.long_name);
  return fmt::format("--{} <{}>", option.long_name, option.value_name);
}

// A value as an error shows it: never the secret, the URL without its password, and every
// value escaped.
std::string shown_value(const OptionSpec& option, std::string_view value) {
  // The text carries its own leading space, so a caller's "invalid value{} for" reads correctly
  // both with a value and with the empty text returned for the secret.
  if (option.id == Id::HmacSecret) return "";
  return fmt::format(
      " '{}'", for_display(option.id == Id::GateUrl ? url::redacted(value) : std::string(value)));
}

// The last component of the path: "/usr/bin/sensor" gives "sensor". An empty path, or one that
// ends in a slash, leaves no name and takes the fixed one.
std::string program_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return for_display(name.empty() ? std::string_view("orvane-sensor") : name);
}

// The two options are written out by hand, so this line has to change together with required().
std::string usage_line(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS] --gate-url <GATE_URL> --hmac-secret <HMAC_SECRET>",
                     program);
}

// The problem goes into the message as given, so text taken from the user has to be escaped before
// it gets here.
ParseExit usage_error(std::string_view program, std::string_view problem) {
  return {2, "",
          fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", problem,
                      usage_line(program))};
}

// A token that reads as an option rather than a value. A lone "-" and negative numbers are
// values, so "--batch-size -5" reports the bad number instead of a missing value.
bool option_like(std::string_view token) {
  return token.size() > 1 && token[0] == '-' && !(token[1] >= '0' && token[1] <= '9');
}

// Unsigned decimal: optional "+", then digits only, within 64 bits.
decimal::Parsed<std::uint64_t> integer(std::string_view text) {
  return decimal::parse<std::uint64_t>(text, decimal::Plus::allowed);
}

// too_large leaves the switch for the last return, so that every path gives a text.
std::string_view problem_text(decimal::Problem problem) {
  switch (problem) {
    case decimal::Problem::empty:
      return "cannot parse integer from empty string";
    case decimal::Problem::invalid_digit:
      return "invalid digit found in string";
    case decimal::Problem::too_large:
      break;
  }
  return "number too large to fit in target type";
}

// An environment value as the help shows it: the URL without its password, escaped.
std::string shown_env(const OptionSpec& option, const std::string& value) {
  return for_display(option.id == Id::GateUrl ? url::redacted(value) : value);
}

// Works in two passes: all rows are built first, because the width of the left column is known
// only once the longest entry is.
std::string help_text(std::string_view program, const Values& env_values) {
  struct Row {
    std::string left;
    std::string right;
  };
  std::vector<Row> rows;
  for (const auto& option : kOptions) {
    const auto& from_env = env_values[index_of(option.id)];
    Row row;
    // "  -i, " is six characters, and so is the blank that replaces it, which keeps the long names
    // aligned.
    row.left = option.short_name ? fmt::format("  -{}, ", option.short_name) : std::string(6, ' ');
    row.left += display_name(option);
    row.right = std::string(option.help);
    if (option.shown_default) {
      row.right += fmt::format(" [default: {}]", option.shown_default(Args{}));
    }
    if (!option.choices.empty()) row.right += fmt::format(" [possible values: {}]", option.choices);
    if (!option.env.empty()) {
      row.right += fmt::format(" [env: {}", option.env);
      // With the flag set, the equals sign appears even for an unset variable, as in "[env:
      // ORVANE_GATE_URL=]". The secret's row leaves the flag off and shows only the variable's
      // name.
      if (option.show_env_value) {
        row.right += '=';
        if (from_env) row.right += shown_env(option, *from_env);
      }
      row.right += ']';
    }
    rows.push_back(std::move(row));
  }
  rows.push_back({"  -h, --help", std::string(kHelpText)});
  rows.push_back({"      --version", std::string(kVersionText)});
  std::size_t width = 0;
  // The size in bytes serves as a column count because the left entries are plain ASCII; the
  // accented text is all on the right.
  for (const auto& r : rows) width = std::max(width, r.left.size());
  std::string out = usage_line(program) + "\n\nOptions:\n";
  for (const auto& r : rows) out += fmt::format("{:<{}}  {}\n", r.left, width, r.right);
  return out;
}

// Splits the list at ", " and compares whole entries. With "fixed, adaptive", the value "adaptive"
// fails against "fixed", seven characters are dropped, and the rest matches. A partial word such
// as "adapt" matches nothing.
bool is_choice(const OptionSpec& option, std::string_view value) {
  std::string_view rest = option.choices;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(", ");
    if (rest.substr(0, comma) == value) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 2);
  }
  return false;
}

// Only the full name matches, so an abbreviation such as "--batch" is unknown. The pointer refers
// to the constant table and stays valid for the whole run.
const OptionSpec* find_long(std::string_view name) {
  for (const auto& option : kOptions) {
    if (option.long_name == name) return &option;
  }
  return nullptr;
}

// The environment is read once, with the option table.
Values read_env(const EnvLookup& env) {
  Values env_values;
  for (const auto& option : kOptions) {
    if (!option.env.empty()) env_values[index_of(option.id)] = env(option.env);
  }
  return env_values;
}

// A value given for `option` that the option does not take: the usage error.
std::optional<ParseExit> check_value(std::string_view program, const OptionSpec& option,
                                     std::string_view value) {
  const auto invalid = [&](std::string_view problem) {
    return usage_error(program,
                       fmt::format("invalid value{} for '{}'{}", shown_value(option, value),
                                   display_name(option), problem));
  };
  // Comes first, so that the later checks and their messages work on text known to be valid UTF-8.
  if (!utf8::valid(value)) return invalid(": invalid UTF-8");
  if (!option.choices.empty() && !is_choice(option, value)) {
    return invalid(fmt::format("\n  [possible values: {}]", option.choices));
  }
  if (option.id == Id::MetricsListen) {
    if (auto address = parse_listen_address(value); !address) {
      return invalid(": " + address.error().message());
    }
  }
  if (option.id == Id::NeverBan) {
    if (auto prefixes = parse_prefix_list(value); !prefixes) {
      return invalid(": " + for_display(prefixes.error().message()));
    }
  }
  // Both options take an absolute path, and only hand-over takes the two words as well: "off"
  // passes there but is refused for release-pins, and "run/pins" is refused for both.
  if ((option.id == Id::HandOver || option.id == Id::ReleasePins) && !value.starts_with('/') &&
      (option.id == Id::ReleasePins || (value != "off" && value != "fdstore"))) {
    return invalid(option.id == Id::HandOver ? ": expected off, fdstore or an absolute path"
                                             : ": expected an absolute path");
  }
  if (option.integer) {
    const auto n = integer(value);
    if (!n) return invalid(fmt::format(": {}", problem_text(*n.problem)));
    if (n.value == 0 && option.nonzero) return invalid(": number would be zero for non-zero type");
    // A maximum of 0 means no limit, so it must not be compared. A prefix of 33 with a maximum of
    // 32 reports "33 is not in 0..=32"; for a nonzero option the range shown starts at 1.
    if (option.max != 0 && n.value > option.max) {
      return invalid(
          fmt::format(": {} is not in {}..={}", n.value, option.nonzero ? 1 : 0, option.max));
    }
    // The kernel takes a ring buffer of whole pages, a power of 2 in size.
    if (option.id == Id::RingKib && n.value != 0 &&
        (n.value < 4 || n.value > kMaxRingKib || (n.value & (n.value - 1)) != 0)) {
      return invalid(fmt::format(": must be 0 or a power of 2 from 4 to {}", kMaxRingKib));
    }
  }
  return std::nullopt;
}

ParseExit unexpected_argument(std::string_view program, std::string_view token) {
  // A mistyped "--name=value" may carry a secret: its name is enough to show.
  const std::string_view shown = token.starts_with('-') ? token.substr(0, token.find('=')) : token;
  return usage_error(program, fmt::format("unexpected argument '{}' found", for_display(shown)));
}

// The option a token names, with the value joined to it ("--name=value", "-iVALUE"), or the end
// of parsing: help, the version, or a usage error.
struct Named {
  const OptionSpec* option = nullptr;
  std::optional<std::string_view> value;
};
std::variant<Named, ParseExit> name_option(std::string_view program, std::string_view token,
                                           const Values& env_values) {
  Named named;
  if (token.starts_with("--")) {
    const std::size_t eq = token.find('=');
    // Without "=", the count stays npos and the name runs to the end. With it, the two dashes are
    // taken off the count: in "--ports=80" the sign is at 7, so five characters give "ports".
    const std::string_view name = token.substr(2, eq == std::string_view::npos ? eq : eq - 2);
    if (name == "help" || name == "version") {
      // Help and version take no value, so "--help=x" is an error rather than a request for help.
      if (eq != std::string_view::npos) {
        return usage_error(program, fmt::format("unexpected value '{}' for '--{}' found; no "
                                                "more were expected",
                                                for_display(token.substr(eq + 1)), name));
      }
      if (name == "version") return ParseExit{0, fmt::format("orvane-sensor {}\n", version()), ""};
      return ParseExit{0, help_text(program, env_values), ""};
    }
    named.option = find_long(name);
    if (named.option == nullptr) return unexpected_argument(program, token);
    // An empty value after the sign still counts as given, so "--iface=" does not go on to take
    // the next argument.
    if (eq != std::string_view::npos) named.value = token.substr(eq + 1);
  } else if (token == "-h") {
    return ParseExit{0, help_text(program, env_values), ""};
  } else if (token.starts_with("-i")) {
    // Tested after the "--" branch, so only the short form gets here. "-ieth0" and "-i=eth0" both
    // give "eth0", since one leading "=" is dropped; a bare "-i" leaves the value to the next
    // argument.
    named.option = &kOptions[index_of(Id::Iface)];
    if (token.size() > 2) {
      std::string_view joined = token.substr(2);
      if (joined.front() == '=') joined.remove_prefix(1);
      named.value = joined;
    }
  } else {
    return unexpected_argument(program, token);
  }
  return named;
}

// Every option given on the command line into `values`, each checked; or the end of parsing.
std::optional<ParseExit> read_command_line(std::span<const std::string_view> argv,
                                           std::string_view program, const Values& env_values,
                                           Values& values) {
  bool positional_only = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view token = argv[i];
    // No option takes positional arguments, so a lone "--" is accepted but anything that follows
    // it is an error.
    if (positional_only) return unexpected_argument(program, token);
    if (token == "--") {
      positional_only = true;
      continue;
    }
    auto named = name_option(program, token, env_values);
    // Help and version end parsing where they stand: an error in an earlier argument wins over
    // them, and later arguments are not looked at.
    if (auto* exit = std::get_if<ParseExit>(&named)) return std::move(*exit);
    auto [option, value] = std::get<Named>(named);

    const std::size_t index = index_of(option->id);
    // The environment has not been merged yet, so a filled slot can only come from an earlier
    // argument. Merging sooner would report every override of a variable as a repeat.
    if (values[index]) {
      return usage_error(program, fmt::format("the argument '{}' cannot be used multiple times",
                                              display_name(*option)));
    }
    if (option->flag) {
      if (value) {
        return usage_error(program, fmt::format("unexpected value '{}' for '{}' found; no more "
                                                "were expected",
                                                for_display(*value), display_name(*option)));
      }
      // Only the presence of a value matters for a flag: make_args tests has_value() and does not
      // read this text.
      values[index] = "true";
      continue;
    }
    if (!value) {
      // Applies only to a value in the next argument. One that starts with a dash and a letter has
      // to be joined instead, as in "--hmac-secret=-abc".
      if (i + 1 >= argv.size() || option_like(argv[i + 1])) {
        return usage_error(program,
                           fmt::format("a value is required for '{}' but none was supplied",
                                       display_name(*option)));
      }
      // Moves the index past the value, so that the loop does not read it as an option.
      value = argv[++i];
    }
    if (auto bad = check_value(program, *option, *value)) return bad;
    // Stores a copy, so the settings do not depend on the argument vector, which scrub_secret
    // overwrites.
    values[index] = std::string(*value);
  }
  return std::nullopt;
}

// Environment fallbacks; the command line always wins. Every missing option and every bad
// variable is reported at once.
std::optional<ParseExit> fill_from_env(std::string_view program, const Values& env_values,
                                       Values& values) {
  std::vector<std::string> missing;
  std::vector<std::string> bad_env;
  for (std::size_t index = 0; index < kOptions.size(); ++index) {
    const OptionSpec& option = kOptions[index];
    // Options without a variable are skipped before the test for missing ones, so an option that
    // required() names must also have a variable in its row, or its absence goes unreported.
    if (values[index] || option.env.empty()) continue;
    const auto& from_env = env_values[index];
    if (!from_env) {
      // Releasing pins runs nothing that needs the collector.
      if (required(option.id) && !values[index_of(Id::ReleasePins)]) {
        missing.push_back(display_name(option));
      }
      continue;
    }
    if (!utf8::valid(*from_env)) {
      bad_env.push_back(fmt::format("invalid value{} for '{}' (from {}): invalid UTF-8",
                                    shown_value(option, *from_env), display_name(option),
                                    option.env));
      continue;
    }
    values[index] = *from_env;
  }
  // Runs after the merge, so a certificate from the command line can pair with a key from the
  // environment.
  for (const auto& [given, needed] : kPairs) {
    if (values[index_of(given)] && !values[index_of(needed)]) {
      missing.push_back(display_name(kOptions[index_of(needed)]));
    }
  }
  if (missing.empty() && bad_env.empty()) return std::nullopt;
  std::string problem;
  if (!missing.empty()) {
    problem = "the following required arguments were not provided:";
    for (const auto& name : missing) problem += "\n  " + name;
  }
  for (const auto& text : bad_env) {
    // usage_error puts "error: " before the first problem only, so each further one brings its own
    // prefix.
    if (!problem.empty()) problem += "\nerror: ";
    problem += text;
  }
  return usage_error(program, problem);
}

// The settings from values that were all checked; Args{}'s defaults where none was given.
Args make_args(Values& values, const std::optional<std::string>& probe_env) {
  Args args;
  const auto given = [&](Id id) -> std::optional<std::string>& { return values[index_of(id)]; };
  // Moves the text out of its slot, so a slot can be read this way only once. With no value the
  // field keeps its default.
  const auto text = [&](Id id, std::string& field) {
    if (auto& value = given(id)) field = std::move(*value);
  };
  // Every value given was checked: it is a number within the field's range.
  const auto number = [&](Id id, auto& field) {
    if (const auto& value = given(id)) {
      field = static_cast<std::remove_reference_t<decltype(field)>>(integer(*value).value);
    }
  };
  // Used unchanged when it is valid UTF-8 (the empty text too); the default otherwise.
  args.probe_path =
      probe_env && utf8::valid(*probe_env) ? *probe_env : std::string(kDefaultProbePath);
  text(Id::Iface, args.iface);
  text(Id::GateUrl, args.gate_url);
  text(Id::HmacSecret, args.hmac_secret);
  number(Id::BatchSize, args.batch_size);
  number(Id::FlushIntervalMs, args.flush_interval_ms);
  text(Id::Ports, args.ports);
  number(Id::MaxInFlight, args.max_in_flight);
  if (const auto& mode = given(Id::InFlightMode)) args.adaptive_in_flight = *mode == "adaptive";
  number(Id::OutageHold, args.outage_hold);
  number(Id::StopTimeoutMs, args.stop_timeout_ms);
  args.metrics_listen = std::move(given(Id::MetricsListen));
  args.gate_ca_file = std::move(given(Id::GateCaFile));
  args.gate_client_cert = std::move(given(Id::GateClientCert));
  args.gate_client_key = std::move(given(Id::GateClientKey));
  number(Id::SourceRate, args.source_rate);
  number(Id::SourceBurst, args.source_burst);
  number(Id::SourcePrefixV4, args.source_prefix_v4);
  number(Id::SourcePrefixV6, args.source_prefix_v6);
  number(Id::TotalRate, args.total_rate);
  number(Id::TotalBurst, args.total_burst);
  // A flag has no text to convert: a filled slot means on.
  args.enforce_block = given(Id::EnforceBlock).has_value();
  number(Id::BanSeconds, args.ban_seconds);
  number(Id::BanTableSize, args.ban_table_size);
  if (const auto& never = given(Id::NeverBan)) {
    // value() relies on check_value having parsed the same text successfully before it was stored.
    args.never_ban = std::move(parse_prefix_list(*never).value());
  }
  if (const auto& hand_over = given(Id::HandOver)) {
    args.hand_over = *hand_over == "off"       ? HandOver::off
                     : *hand_over == "fdstore" ? HandOver::fdstore
                                               : HandOver::pins;
    // The option's text is both mode and directory: "/sys/fs/bpf/x" selects pins and becomes
    // pin_dir, while the two words leave pin_dir empty.
    if (args.hand_over == HandOver::pins) args.pin_dir = *hand_over;
  }
  number(Id::RingKib, args.ring_kib);
  args.release_pins = std::move(given(Id::ReleasePins));
  return args;
}

}  // namespace

// The name is copied first because getenv needs a terminating zero, which a string_view does not
// promise. An unset variable gives nothing, whereas one set to empty text gives an empty string.
std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::variant<Args, ParseExit> parse_args(std::span<const std::string_view> argv,
                                         const EnvLookup& env) {
  const std::string program = program_name(argv.empty() ? "" : argv[0]);
  // Read before the command line, because help prints the values found here.
  const Values env_values = read_env(env);
  // Not a row of the option table, so help does not list it and its value cannot cause a usage
  // error.
  const std::optional<std::string> probe_env = env("ORVANE_EBPF_OBJ");
  Values values;
  if (auto exit = read_command_line(argv, program, env_values, values)) return std::move(*exit);
  if (auto exit = fill_from_env(program, env_values, values)) return std::move(*exit);
  return make_args(values, probe_env);
}

void scrub_secret(int argc, char** argv) {
  // The value of option `name` in argument i, joined by "=" or as the next argument.
  const auto value_of = [&](int& i, std::string_view name) -> char* {
    // The token is taken before the index moves. A match in the next argument advances the
    // caller's index past the value; without a match the index stays, so the second name can be
    // tried on the same token. The "=" test keeps a longer option name that merely starts the same
    // from matching.
    const std::string_view token = argv[i];
    if (token == name && i + 1 < argc) return argv[++i];
    if (token.starts_with(name) && token.size() > name.size() && token[name.size()] == '=') {
      return argv[i] + name.size() + 1;
    }
    return nullptr;
  };
  for (int i = 1; i < argc; ++i) {
    // Matches the parser, which accepts no option after "--".
    if (std::string_view(argv[i]) == "--") return;
    if (char* secret = value_of(i, "--hmac-secret")) {
      // Writes over the bytes in place and keeps the terminating zero, so the argument's length
      // does not change.
      std::memset(secret, 'x', std::strlen(secret));
    } else if (char* gate = value_of(i, "--gate-url")) {
      // Same length: the argument list keeps its size, the URL its shape.
      if (const auto pw = url::password(gate)) std::memset(gate + pw->offset, '*', pw->length);
    }
  }
}

}  // namespace orvane::config
