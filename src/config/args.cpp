#include "config/args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "common/decimal.hpp"
#include "common/ip_prefix.hpp"
#include "common/listen_address.hpp"
#include "common/unicode.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"

namespace orvane::config {
namespace {

enum class Id {
  Iface,
  GateUrl,
  HmacSecret,
  BatchSize,
  FlushIntervalMs,
  Ports,
  MaxInFlight,
  InFlightMode,
  OutageHold,
  StopTimeoutMs,
  MetricsListen,
  GateCaFile,
  GateClientCert,
  GateClientKey,
  SourceRate,
  SourceBurst,
  SourcePrefixV4,
  SourcePrefixV6,
  TotalRate,
  TotalBurst,
  EnforceBlock,
  BanSeconds,
  BanTableSize,
  NeverBan,
  HandOver,
  RingKib,
  ReleasePins
};

// One row of the option table; a field left out takes the default below.
struct OptionSpec {
  Id id;
  std::string_view long_name;        // without the leading "--"
  char short_name = 0;               // 0 when none
  std::string_view value_name = {};  // shown as <VALUE_NAME>
  std::string_view env = {};         // empty when none
  bool show_env_value = false;       // the secret's value is never shown
  std::string_view default_value = {};
  bool has_default = false;
  bool integer = false;
  bool nonzero = false;   // an integer for which 0 makes no sense
  std::uint64_t max = 0;  // the largest integer taken; 0: any that fits in 64 bits
  std::string_view help = {};
  std::string_view choices = {};  // the only values taken, ", " between them; empty: any
  bool flag = false;              // takes no value: given means on
};

constexpr std::array<OptionSpec, 27> kOptions{{
    {.id = Id::Iface,
     .long_name = "iface",
     .short_name = 'i',
     .value_name = "IFACE",
     .default_value = "eth0",
     .has_default = true,
     .help = "Interfaz de red a monitorear"},
    {.id = Id::GateUrl,
     .long_name = "gate-url",
     .value_name = "GATE_URL",
     .env = "ORVANE_GATE_URL",
     .show_env_value = true,
     .help = "URL del OrvaneGate Worker"},
    {.id = Id::HmacSecret,
     .long_name = "hmac-secret",
     .value_name = "HMAC_SECRET",
     .env = "ORVANE_HMAC_SECRET",
     .help = "HMAC secret compartido con el Worker"},
    {.id = Id::BatchSize,
     .long_name = "batch-size",
     .value_name = "BATCH_SIZE",
     .default_value = "10",
     .has_default = true,
     .integer = true,
     .help = "Batch size antes de enviar al Worker"},
    {.id = Id::FlushIntervalMs,
     .long_name = "flush-interval-ms",
     .value_name = "FLUSH_INTERVAL_MS",
     .default_value = "500",
     .has_default = true,
     .integer = true,
     .help = "Intervalo máximo de flush en ms (aunque no se llene el batch)"},
    {.id = Id::Ports,
     .long_name = "ports",
     .value_name = "PORTS",
     .default_value = "8108,8332,3000,28332,28333,28334,28335",
     .has_default = true,
     .help = "Puertos a monitorear (separados por coma)"},
    {.id = Id::MaxInFlight,
     .long_name = "max-in-flight",
     .value_name = "MAX_IN_FLIGHT",
     .default_value = "1",
     .has_default = true,
     .integer = true,
     .nonzero = true,
     .help = "Peticiones al Worker en vuelo a la vez (1: una tras otra, en orden)"},
    {.id = Id::InFlightMode,
     .long_name = "in-flight-mode",
     .value_name = "IN_FLIGHT_MODE",
     .default_value = "fixed",
     .has_default = true,
     .help =
         "Ventana de peticiones: fixed (siempre --max-in-flight) o adaptive (se ajusta al Worker, "
         "hasta --max-in-flight)",
     .choices = "fixed, adaptive"},
    {.id = Id::OutageHold,
     .long_name = "outage-hold",
     .value_name = "OUTAGE_HOLD",
     .default_value = "0",
     .has_default = true,
     .integer = true,
     .help = "Eventos retenidos en memoria mientras el Worker no responde, para enviarlos cuando "
             "vuelva (0: ninguno)"},
    {.id = Id::StopTimeoutMs,
     .long_name = "stop-timeout-ms",
     .value_name = "STOP_TIMEOUT_MS",
     .default_value = "10000",
     .has_default = true,
     .integer = true,
     .help = "Plazo en ms para entregar los eventos pendientes al detenerse"},
    {.id = Id::MetricsListen,
     .long_name = "metrics-listen",
     .value_name = "METRICS_LISTEN",
     .help =
         "Dirección ADDR:PUERTO donde servir las métricas Prometheus en /metrics (sin ella, no se "
         "sirven)"},
    {.id = Id::GateCaFile,
     .long_name = "gate-ca-file",
     .value_name = "GATE_CA_FILE",
     .env = "ORVANE_GATE_CA_FILE",
     .show_env_value = true,
     .help =
         "Certificados de CA (PEM) en los que confiar para el Worker, en lugar de los del sistema"},
    {.id = Id::GateClientCert,
     .long_name = "gate-client-cert",
     .value_name = "GATE_CLIENT_CERT",
     .env = "ORVANE_GATE_CLIENT_CERT",
     .show_env_value = true,
     .help = "Certificado de cliente (PEM) para un Worker que lo exija"},
    {.id = Id::GateClientKey,
     .long_name = "gate-client-key",
     .value_name = "GATE_CLIENT_KEY",
     .env = "ORVANE_GATE_CLIENT_KEY",
     .show_env_value = true,
     .help = "Clave privada (PEM, sin contraseña) del certificado de cliente"},
    {.id = Id::SourceRate,
     .long_name = "source-rate",
     .value_name = "SOURCE_RATE",
     .default_value = "0",
     .has_default = true,
     .integer = true,
     .help = "Eventos por segundo que el kernel deja pasar de cada origen, tras la ráfaga (0: sin "
             "límite)"},
    {.id = Id::SourceBurst,
     .long_name = "source-burst",
     .value_name = "SOURCE_BURST",
     .default_value = "20",
     .has_default = true,
     .integer = true,
     .nonzero = true,
     .help = "Ráfaga de eventos que un origen puede enviar de una vez antes de --source-rate"},
    {.id = Id::SourcePrefixV4,
     .long_name = "source-prefix-v4",
     .value_name = "SOURCE_PREFIX_V4",
     .default_value = "32",
     .has_default = true,
     .integer = true,
     .max = 32,
     .help = "Bits de la dirección IPv4 que identifican un origen para el límite y los bloqueos "
             "(32: cada dirección)"},
    {.id = Id::SourcePrefixV6,
     .long_name = "source-prefix-v6",
     .value_name = "SOURCE_PREFIX_V6",
     .default_value = "64",
     .has_default = true,
     .integer = true,
     .max = 128,
     .help = "Bits de la dirección IPv6 que identifican un origen para el límite y los bloqueos "
             "(64: cada red /64)"},
    {.id = Id::TotalRate,
     .long_name = "total-rate",
     .value_name = "TOTAL_RATE",
     .default_value = "0",
     .has_default = true,
     .integer = true,
     .help = "Eventos por segundo de cada tipo que el kernel deja pasar de todos los orígenes "
             "juntos, tras la ráfaga; los orígenes ya conocidos pasan primero (0: sin límite)"},
    {.id = Id::TotalBurst,
     .long_name = "total-burst",
     .value_name = "TOTAL_BURST",
     .default_value = "1000",
     .has_default = true,
     .integer = true,
     .nonzero = true,
     .help = "Ráfaga de eventos de todos los orígenes juntos antes de --total-rate; los orígenes "
             "nuevos usan como mucho la mitad"},
    {.id = Id::EnforceBlock,
     .long_name = "enforce-block",
     .help = "Aplica en el kernel el veredicto \"block\" del Worker: descarta durante "
             "--ban-seconds los paquetes de la red del origen que darían un evento",
     .flag = true},
    {.id = Id::BanSeconds,
     .long_name = "ban-seconds",
     .value_name = "BAN_SECONDS",
     .default_value = "600",
     .has_default = true,
     .integer = true,
     .nonzero = true,
     .help = "Segundos que dura un bloqueo (con --enforce-block)"},
    {.id = Id::BanTableSize,
     .long_name = "ban-table-size",
     .value_name = "BAN_TABLE_SIZE",
     .default_value = "4096",
     .has_default = true,
     .integer = true,
     .nonzero = true,
     .max = 1048576,
     .help = "Bloqueos vigentes que caben a la vez en el kernel (con --enforce-block); cada uno "
             "ocupa 96 bytes"},
    {.id = Id::NeverBan,
     .long_name = "never-ban",
     .value_name = "NEVER_BAN",
     .help = "Prefijos CIDR que nunca se bloquean (separados por coma), además de loopback, enlace "
             "local, multicast, el Worker, las direcciones propias, las pasarelas por defecto y "
             "los servidores de nombres"},
    {.id = Id::HandOver,
     .long_name = "hand-over",
     .value_name = "HAND_OVER",
     .env = "ORVANE_HAND_OVER",
     .show_env_value = true,
     .default_value = "off",
     .has_default = true,
     .help = "Cómo sigue la captura tras un reinicio: off (se desengancha al parar), fdstore (el "
             "enlace XDP y los mapas quedan en el almacén de descriptores de systemd) o una ruta "
             "absoluta en bpffs donde fijarlos"},
    {.id = Id::RingKib,
     .long_name = "ring-kib",
     .value_name = "RING_KIB",
     .default_value = "0",
     .has_default = true,
     .integer = true,
     .help = "Tamaño en KiB de cada ring buffer del probe, potencia de 2 (0: el que declara el "
             "objeto)"},
    {.id = Id::ReleasePins,
     .long_name = "release-pins",
     .value_name = "PATH",
     .help = "Suelta lo que --hand-over PATH dejó fijado en PATH (el enlace XDP y los mapas) y "
             "termina"},
}};

static_assert(
    [] {
      for (std::size_t i = 0; i < kOptions.size(); ++i) {
        if (static_cast<std::size_t>(kOptions[i].id) != i) return false;
      }
      return true;
    }(),
    "the option table is in the order of Id: an option's index is its Id");

constexpr std::string_view kHelpText = "Muestra esta ayuda";
constexpr std::string_view kVersionText = "Muestra la versión";

// Without these the sensor cannot run; every other option may be left out.
constexpr bool required(Id id) { return id == Id::GateUrl || id == Id::HmacSecret; }

// The largest ring buffer taken, in KiB: 1 GiB.
constexpr std::uint64_t kMaxRingKib = std::uint64_t{1} << 20;

// The options that go together: each one given without the other is missing the other.
constexpr std::array<std::pair<Id, Id>, 2> kPairs{
    {{Id::GateClientCert, Id::GateClientKey}, {Id::GateClientKey, Id::GateClientCert}}};

using Values = std::array<std::optional<std::string>, kOptions.size()>;

std::size_t index_of(Id id) { return static_cast<std::size_t>(id); }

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
  if (option.id == Id::HmacSecret) return "";
  return fmt::format(
      " '{}'", for_display(option.id == Id::GateUrl ? url::redacted(value) : std::string(value)));
}

std::string program_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return for_display(name.empty() ? std::string_view("orvane-sensor") : name);
}

std::string usage_line(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS] --gate-url <GATE_URL> --hmac-secret <HMAC_SECRET>",
                     program);
}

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

std::string help_text(std::string_view program, const Values& env_values) {
  struct Row {
    std::string left;
    std::string right;
  };
  std::vector<Row> rows;
  for (const auto& option : kOptions) {
    const auto& from_env = env_values[index_of(option.id)];
    Row row;
    row.left = option.short_name ? fmt::format("  -{}, ", option.short_name) : std::string(6, ' ');
    row.left += display_name(option);
    row.right = std::string(option.help);
    if (option.has_default) row.right += fmt::format(" [default: {}]", option.default_value);
    if (!option.choices.empty()) row.right += fmt::format(" [possible values: {}]", option.choices);
    if (!option.env.empty()) {
      row.right += fmt::format(" [env: {}", option.env);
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
  for (const auto& r : rows) width = std::max(width, r.left.size());
  std::string out = usage_line(program) + "\n\nOptions:\n";
  for (const auto& r : rows) out += fmt::format("{:<{}}  {}\n", r.left, width, r.right);
  return out;
}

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
  if ((option.id == Id::HandOver || option.id == Id::ReleasePins) && !value.starts_with('/') &&
      (option.id == Id::ReleasePins || (value != "off" && value != "fdstore"))) {
    return invalid(option.id == Id::HandOver ? ": expected off, fdstore or an absolute path"
                                             : ": expected an absolute path");
  }
  if (option.integer) {
    const auto n = integer(value);
    if (!n) return invalid(fmt::format(": {}", problem_text(*n.problem)));
    if (n.value == 0 && option.nonzero) return invalid(": number would be zero for non-zero type");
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
    const std::string_view name = token.substr(2, eq == std::string_view::npos ? eq : eq - 2);
    if (name == "help" || name == "version") {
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
    if (eq != std::string_view::npos) named.value = token.substr(eq + 1);
  } else if (token == "-h") {
    return ParseExit{0, help_text(program, env_values), ""};
  } else if (token.starts_with("-i")) {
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
    if (positional_only) return unexpected_argument(program, token);
    if (token == "--") {
      positional_only = true;
      continue;
    }
    auto named = name_option(program, token, env_values);
    if (auto* exit = std::get_if<ParseExit>(&named)) return std::move(*exit);
    auto [option, value] = std::get<Named>(named);

    const std::size_t index = index_of(option->id);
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
      values[index] = "true";
      continue;
    }
    if (!value) {
      if (i + 1 >= argv.size() || option_like(argv[i + 1])) {
        return usage_error(program,
                           fmt::format("a value is required for '{}' but none was supplied",
                                       display_name(*option)));
      }
      value = argv[++i];
    }
    if (auto bad = check_value(program, *option, *value)) return bad;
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
    if (!problem.empty()) problem += "\nerror: ";
    problem += text;
  }
  return usage_error(program, problem);
}

// The settings from values that were all checked; the defaults where none was given.
Args make_args(Values& values, const std::optional<std::string>& probe_env) {
  Args args;
  const auto take = [&](Id id) -> std::string {
    const std::size_t index = index_of(id);
    return values[index] ? std::move(*values[index]) : std::string(kOptions[index].default_value);
  };
  // Every value given was checked; the defaults are numbers.
  const auto number = [&](Id id) { return integer(take(id)).value; };
  // Used unchanged when it is valid UTF-8 (the empty text too); the default otherwise.
  args.probe_path =
      probe_env && utf8::valid(*probe_env) ? *probe_env : std::string(kDefaultProbePath);
  args.iface = take(Id::Iface);
  args.gate_url = take(Id::GateUrl);
  args.hmac_secret = take(Id::HmacSecret);
  args.batch_size = static_cast<std::size_t>(number(Id::BatchSize));
  args.flush_interval_ms = number(Id::FlushIntervalMs);
  args.ports = take(Id::Ports);
  args.max_in_flight = static_cast<std::size_t>(number(Id::MaxInFlight));
  args.adaptive_in_flight = take(Id::InFlightMode) == "adaptive";
  args.outage_hold = static_cast<std::size_t>(number(Id::OutageHold));
  args.stop_timeout_ms = number(Id::StopTimeoutMs);
  args.metrics_listen = std::move(values[index_of(Id::MetricsListen)]);
  args.gate_ca_file = std::move(values[index_of(Id::GateCaFile)]);
  args.gate_client_cert = std::move(values[index_of(Id::GateClientCert)]);
  args.gate_client_key = std::move(values[index_of(Id::GateClientKey)]);
  args.source_rate = number(Id::SourceRate);
  args.source_burst = number(Id::SourceBurst);
  args.source_prefix_v4 = static_cast<unsigned>(number(Id::SourcePrefixV4));
  args.source_prefix_v6 = static_cast<unsigned>(number(Id::SourcePrefixV6));
  args.total_rate = number(Id::TotalRate);
  args.total_burst = number(Id::TotalBurst);
  args.enforce_block = values[index_of(Id::EnforceBlock)].has_value();
  args.ban_seconds = number(Id::BanSeconds);
  args.ban_table_size = static_cast<std::uint32_t>(number(Id::BanTableSize));
  if (const auto& never = values[index_of(Id::NeverBan)]) {
    args.never_ban = std::move(parse_prefix_list(*never).value());
  }
  const std::string hand_over = take(Id::HandOver);
  args.hand_over = hand_over == "off"       ? HandOver::off
                   : hand_over == "fdstore" ? HandOver::fdstore
                                            : HandOver::pins;
  if (args.hand_over == HandOver::pins) args.pin_dir = hand_over;
  args.ring_kib = number(Id::RingKib);
  args.release_pins = std::move(values[index_of(Id::ReleasePins)]);
  return args;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::variant<Args, ParseExit> parse_args(std::span<const std::string_view> argv,
                                         const EnvLookup& env) {
  const std::string program = program_name(argv.empty() ? "" : argv[0]);
  const Values env_values = read_env(env);
  const std::optional<std::string> probe_env = env("ORVANE_EBPF_OBJ");
  Values values;
  if (auto exit = read_command_line(argv, program, env_values, values)) return std::move(*exit);
  if (auto exit = fill_from_env(program, env_values, values)) return std::move(*exit);
  return make_args(values, probe_env);
}

void scrub_secret(int argc, char** argv) {
  // The value of option `name` in argument i, joined by "=" or as the next argument.
  const auto value_of = [&](int& i, std::string_view name) -> char* {
    const std::string_view token = argv[i];
    if (token == name && i + 1 < argc) return argv[++i];
    if (token.starts_with(name) && token.size() > name.size() && token[name.size()] == '=') {
      return argv[i] + name.size() + 1;
    }
    return nullptr;
  };
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") return;
    if (char* secret = value_of(i, "--hmac-secret")) {
      std::memset(secret, 'x', std::strlen(secret));
    } else if (char* gate = value_of(i, "--gate-url")) {
      // Same length: the argument list keeps its size, the URL its shape.
      if (const auto pw = url::password(gate)) std::memset(gate + pw->offset, '*', pw->length);
    }
  }
}

}  // namespace orvane::config
