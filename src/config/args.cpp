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
  EnforceBlock,
  BanSeconds,
  NeverBan
};

struct OptionSpec {
  Id id;
  std::string_view long_name;   // without the leading "--"
  char short_name;              // 0 when none
  std::string_view value_name;  // shown as <VALUE_NAME>
  std::string_view env;         // empty when none
  bool show_env_value;          // the secret's value is never shown
  std::string_view default_value;
  bool has_default;
  bool integer;
  bool nonzero;  // an integer for which 0 makes no sense
  std::string_view help;
  std::string_view choices = {};  // the only values taken, ", " between them; empty: any
  bool flag = false;              // takes no value: given means on
};

constexpr std::array<OptionSpec, 19> kOptions{{
    {Id::Iface, "iface", 'i', "IFACE", "", false, "eth0", true, false, false,
     "Interfaz de red a monitorear"},
    {Id::GateUrl, "gate-url", 0, "GATE_URL", "ORVANE_GATE_URL", true, "", false, false, false,
     "URL del OrvaneGate Worker"},
    {Id::HmacSecret, "hmac-secret", 0, "HMAC_SECRET", "ORVANE_HMAC_SECRET", false, "", false, false,
     false, "HMAC secret compartido con el Worker"},
    {Id::BatchSize, "batch-size", 0, "BATCH_SIZE", "", false, "10", true, true, false,
     "Batch size antes de enviar al Worker"},
    {Id::FlushIntervalMs, "flush-interval-ms", 0, "FLUSH_INTERVAL_MS", "", false, "500", true, true,
     false, "Intervalo máximo de flush en ms (aunque no se llene el batch)"},
    {Id::Ports, "ports", 0, "PORTS", "", false, "8108,8332,3000,28332,28333,28334,28335", true,
     false, false, "Puertos a monitorear (separados por coma)"},
    {Id::MaxInFlight, "max-in-flight", 0, "MAX_IN_FLIGHT", "", false, "1", true, true, true,
     "Peticiones al Worker en vuelo a la vez (1: una tras otra, en orden)"},
    {Id::InFlightMode, "in-flight-mode", 0, "IN_FLIGHT_MODE", "", false, "fixed", true, false,
     false,
     "Ventana de peticiones: fixed (siempre --max-in-flight) o adaptive (se ajusta al Worker, "
     "hasta --max-in-flight)",
     "fixed, adaptive"},
    {Id::OutageHold, "outage-hold", 0, "OUTAGE_HOLD", "", false, "0", true, true, false,
     "Eventos retenidos en memoria mientras el Worker no responde, para enviarlos cuando vuelva "
     "(0: ninguno)"},
    {Id::StopTimeoutMs, "stop-timeout-ms", 0, "STOP_TIMEOUT_MS", "", false, "10000", true, true,
     false, "Plazo en ms para entregar los eventos pendientes al detenerse"},
    {Id::MetricsListen, "metrics-listen", 0, "METRICS_LISTEN", "", false, "", false, false, false,
     "Dirección ADDR:PUERTO donde servir las métricas Prometheus en /metrics (sin ella, no se "
     "sirven)"},
    {Id::GateCaFile, "gate-ca-file", 0, "GATE_CA_FILE", "ORVANE_GATE_CA_FILE", true, "", false,
     false, false,
     "Certificados de CA (PEM) en los que confiar para el Worker, en lugar de los del sistema"},
    {Id::GateClientCert, "gate-client-cert", 0, "GATE_CLIENT_CERT", "ORVANE_GATE_CLIENT_CERT", true,
     "", false, false, false, "Certificado de cliente (PEM) para un Worker que lo exija"},
    {Id::GateClientKey, "gate-client-key", 0, "GATE_CLIENT_KEY", "ORVANE_GATE_CLIENT_KEY", true, "",
     false, false, false, "Clave privada (PEM, sin contraseña) del certificado de cliente"},
    {Id::SourceRate, "source-rate", 0, "SOURCE_RATE", "", false, "0", true, true, false,
     "Eventos por segundo que el kernel deja pasar de cada origen, tras la ráfaga (0: sin "
     "límite)"},
    {Id::SourceBurst, "source-burst", 0, "SOURCE_BURST", "", false, "20", true, true, true,
     "Ráfaga de eventos que un origen puede enviar de una vez antes de --source-rate"},
    {Id::EnforceBlock, "enforce-block", 0, "", "", false, "", false, false, false,
     "Aplica en el kernel el veredicto \"block\" del Worker: descarta los paquetes del origen a "
     "los puertos monitoreados durante --ban-seconds",
     "", true},
    {Id::BanSeconds, "ban-seconds", 0, "BAN_SECONDS", "", false, "600", true, true, true,
     "Segundos que dura un bloqueo (con --enforce-block)"},
    {Id::NeverBan, "never-ban", 0, "NEVER_BAN", "", false, "", false, false, false,
     "Prefijos CIDR que nunca se bloquean (separados por coma), además de loopback, enlace "
     "local, multicast, el Worker y las direcciones propias"},
}};

constexpr std::string_view kHelpText = "Muestra esta ayuda";
constexpr std::string_view kVersionText = "Muestra la versión";

// Without these the sensor cannot run; every other option may be left out.
constexpr bool required(Id id) { return id == Id::GateUrl || id == Id::HmacSecret; }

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
      " '{}'", for_display(option.id == Id::GateUrl ? redact_url(value) : std::string(value)));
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
  return for_display(option.id == Id::GateUrl ? redact_url(value) : value);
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

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::variant<Args, ParseExit> parse_args(std::span<const std::string_view> argv,
                                         const EnvLookup& env) {
  const std::string program = program_name(argv.empty() ? "" : argv[0]);
  // The environment is read once, with the option table.
  Values env_values;
  for (const auto& option : kOptions) {
    if (!option.env.empty()) env_values[index_of(option.id)] = env(option.env);
  }
  const std::optional<std::string> probe_env = env("ORVANE_EBPF_OBJ");

  Values values;
  bool positional_only = false;

  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view token = argv[i];
    const auto unexpected = [&] {
      // A mistyped "--name=value" may carry a secret: its name is enough to show.
      const std::string_view shown =
          token.starts_with('-') ? token.substr(0, token.find('=')) : token;
      return usage_error(program,
                         fmt::format("unexpected argument '{}' found", for_display(shown)));
    };
    if (positional_only) return unexpected();
    if (token == "--") {
      positional_only = true;
      continue;
    }

    const OptionSpec* option = nullptr;
    std::optional<std::string_view> value;
    if (token.starts_with("--")) {
      const std::size_t eq = token.find('=');
      const std::string_view name = token.substr(2, eq == std::string_view::npos ? eq : eq - 2);
      if (name == "help" || name == "version") {
        if (eq != std::string_view::npos) {
          return usage_error(program, fmt::format("unexpected value '{}' for '--{}' found; no "
                                                  "more were expected",
                                                  for_display(token.substr(eq + 1)), name));
        }
        if (name == "version")
          return ParseExit{0, fmt::format("orvane-sensor {}\n", version()), ""};
        return ParseExit{0, help_text(program, env_values), ""};
      }
      option = find_long(name);
      if (option == nullptr) return unexpected();
      if (eq != std::string_view::npos) value = token.substr(eq + 1);
    } else if (token == "-h") {
      return ParseExit{0, help_text(program, env_values), ""};
    } else if (token.starts_with("-i")) {
      option = &kOptions[0];
      if (token.size() > 2) {
        std::string_view joined = token.substr(2);
        if (joined.front() == '=') joined.remove_prefix(1);
        value = joined;
      }
    } else {
      return unexpected();
    }

    const std::size_t index = static_cast<std::size_t>(option - kOptions.data());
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
    if (!utf8::valid(*value)) {
      return usage_error(program, fmt::format("invalid value{} for '{}': invalid UTF-8",
                                              shown_value(*option, *value), display_name(*option)));
    }
    if (!option->choices.empty() && !is_choice(*option, *value)) {
      return usage_error(program, fmt::format("invalid value{} for '{}'\n  [possible values: {}]",
                                              shown_value(*option, *value), display_name(*option),
                                              option->choices));
    }
    if (option->id == Id::MetricsListen) {
      if (auto address = parse_listen_address(*value); !address) {
        return usage_error(program,
                           fmt::format("invalid value{} for '{}': {}", shown_value(*option, *value),
                                       display_name(*option), address.error().message()));
      }
    }
    if (option->id == Id::NeverBan) {
      if (auto prefixes = parse_prefix_list(*value); !prefixes) {
        return usage_error(
            program, fmt::format("invalid value{} for '{}': {}", shown_value(*option, *value),
                                 display_name(*option), for_display(prefixes.error().message())));
      }
    }
    if (option->integer) {
      const auto n = integer(*value);
      std::optional<std::string_view> problem;
      if (!n) {
        problem = problem_text(*n.problem);
      } else if (n.value == 0 && option->nonzero) {
        problem = "number would be zero for non-zero type";
      }
      if (problem) {
        return usage_error(program,
                           fmt::format("invalid value{} for '{}': {}", shown_value(*option, *value),
                                       display_name(*option), *problem));
      }
    }
    values[index] = std::string(*value);
  }

  // Environment fallbacks; the command line always wins. Every missing option and every bad
  // variable is reported at once.
  std::vector<std::string> missing;
  std::vector<std::string> bad_env;
  for (std::size_t index = 0; index < kOptions.size(); ++index) {
    const OptionSpec& option = kOptions[index];
    if (values[index] || option.env.empty()) continue;
    const auto& from_env = env_values[index];
    if (!from_env) {
      if (required(option.id)) missing.push_back(display_name(option));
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
  if (!missing.empty() || !bad_env.empty()) {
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

  Args args;
  const auto take = [&](Id id) -> std::string {
    const std::size_t index = static_cast<std::size_t>(id);
    return values[index] ? std::move(*values[index]) : std::string(kOptions[index].default_value);
  };
  // Every value given was checked above; the defaults are numbers.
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
  args.enforce_block = values[index_of(Id::EnforceBlock)].has_value();
  args.ban_seconds = number(Id::BanSeconds);
  if (const auto& never = values[index_of(Id::NeverBan)]) {
    args.never_ban = std::move(parse_prefix_list(*never).value());
  }
  return args;
}

std::string redact_url(std::string_view url) {
  std::string shown(url);
  if (const auto pw = url::password(url)) shown.replace(pw->offset, pw->length, "***");
  return shown;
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
