/*
 * Describes each command-line option as one row of constant data, which the parser loops over for
 * names, environment lookups and help. An option's enumerator doubles as its index, both in the
 * table and in the parser's array of values, and a compile-time check holds the two orders
 * together. Defaults are not stored in the rows: a row may hold a function that formats a field of
 * the settings it is handed. A new option needs an enumerator, a row at the same position, a
 * larger table size and a line in make_args that takes its value.
 */
#pragma once

// The sensor's options: each one's names, value, environment variable, help and checks, and the
// default it shows, which is Args{}'s. args.cpp parses by this table.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "config/args.hpp"

namespace orvane::config::options {

// A field's default as the help writes it.
template <auto Field>
std::string shown(const Args& args) {
  // The field is a template argument, so each instantiation is an ordinary function that fits the
  // shown_default pointer. shown<&Args::batch_size> on a fresh Args gives "10".
  return fmt::format("{}", args.*Field);
}
// The field is a bool, which the plain formatter would print as true or false. These words must
// stay the same as those in the row's choices.
inline std::string shown_in_flight_mode(const Args& args) {
  return args.adaptive_in_flight ? "adaptive" : "fixed";
}
// Turns the mode back into the text the option takes, so pins appears as its directory. For a
// fresh Args the result is "off".
inline std::string shown_hand_over(const Args& args) {
  if (args.hand_over == HandOver::pins) return args.pin_dir;
  return args.hand_over == HandOver::fdstore ? "fdstore" : "off";
}

// The numeric values are used as indexes, so enumerators must stay consecutive from 0. Their order
// is also the order of the rows in the help and of the required options in the missing list.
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
  // The rows use designated initializers, which must follow the order of these fields, so moving a
  // field here breaks the rows that name it. This field alone has no default written out; left
  // out, it would be 0, which is Iface.
  Id id;
  std::string_view long_name;        // without the leading "--"
  // Feeds the help only: name_option tests for "-i" by itself, so another letter needs its own
  // branch there.
  char short_name = 0;               // 0 when none
  // Also appears in error messages, through display_name. A flag leaves it empty, since its name
  // is shown alone.
  std::string_view value_name = {};  // shown as <VALUE_NAME>
  // read_env looks up each name set here, and help prints it. A row without one can be set from
  // the command line only.
  std::string_view env = {};         // empty when none
  // When set, help prints the variable's current value. Only the collector URL has its password
  // removed first; other values are just escaped, so a row that holds a secret must leave this
  // off.
  bool show_env_value = false;       // the secret's value is never shown
  // The default as the help shows it, read from Args{}; none: the option has no default.
  std::string (*shown_default)(const Args&) = nullptr;
  // Makes check_value parse the text as an unsigned decimal. The two limits below are read only
  // when this is set.
  bool integer = false;
  bool nonzero = false;   // an integer for which 0 makes no sense
  // make_args casts the parsed number to the field's type without another range check, so a field
  // narrower than 64 bits needs a limit that fits it: ban_table_size has 32 bits and stops at
  // 1048576.
  std::uint64_t max = 0;  // the largest integer taken; 0: any that fits in 64 bits
  std::string_view help = {};
  // is_choice splits on exactly a comma and a space, so "a,b" would count as a single choice. Help
  // and errors print the text as it stands.
  std::string_view choices = {};  // the only values taken, ", " between them; empty: any
  // A flag given with a value, as in "--enforce-block=true", is a usage error.
  bool flag = false;              // takes no value: given means on
};

// The size is written out and must match the number of enumerators. With a row too few, the last
// slot is filled with defaults and has id 0, which the check below refuses; with a row too many,
// the initializer does not compile.
inline constexpr std::array<OptionSpec, 27> kOptions{{
    {.id = Id::Iface,
     .long_name = "iface",
     .short_name = 'i',
     .value_name = "IFACE",
     .shown_default = shown<&Args::iface>,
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
     .shown_default = shown<&Args::batch_size>,
     .integer = true,
     .help = "Batch size antes de enviar al Worker"},
    {.id = Id::FlushIntervalMs,
     .long_name = "flush-interval-ms",
     .value_name = "FLUSH_INTERVAL_MS",
     .shown_default = shown<&Args::flush_interval_ms>,
     .integer = true,
     .help = "Intervalo máximo de flush en ms (aunque no se llene el batch)"},
    {.id = Id::Ports,
     .long_name = "ports",
     .value_name = "PORTS",
     .shown_default = shown<&Args::ports>,
     .help = "Puertos a monitorear (separados por coma)"},
    {.id = Id::MaxInFlight,
     .long_name = "max-in-flight",
     .value_name = "MAX_IN_FLIGHT",
     .shown_default = shown<&Args::max_in_flight>,
     .integer = true,
     .nonzero = true,
     .help = "Peticiones al Worker en vuelo a la vez (1: una tras otra, en orden)"},
    {.id = Id::InFlightMode,
     .long_name = "in-flight-mode",
     .value_name = "IN_FLIGHT_MODE",
     .shown_default = shown_in_flight_mode,
     .help =
         "Ventana de peticiones: fixed (siempre --max-in-flight) o adaptive (se ajusta al Worker, "
         "hasta --max-in-flight)",
     .choices = "fixed, adaptive"},
    {.id = Id::OutageHold,
     .long_name = "outage-hold",
     .value_name = "OUTAGE_HOLD",
     .shown_default = shown<&Args::outage_hold>,
     .integer = true,
     .help = "Eventos retenidos en memoria mientras el Worker no responde, para enviarlos cuando "
             "vuelva (0: ninguno)"},
    {.id = Id::StopTimeoutMs,
     .long_name = "stop-timeout-ms",
     .value_name = "STOP_TIMEOUT_MS",
     .shown_default = shown<&Args::stop_timeout_ms>,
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
     .shown_default = shown<&Args::source_rate>,
     .integer = true,
     .help = "Eventos por segundo que el kernel deja pasar de cada origen, tras la ráfaga (0: sin "
             "límite)"},
    {.id = Id::SourceBurst,
     .long_name = "source-burst",
     .value_name = "SOURCE_BURST",
     .shown_default = shown<&Args::source_burst>,
     .integer = true,
     .nonzero = true,
     .help = "Ráfaga de eventos que un origen puede enviar de una vez antes de --source-rate"},
    {.id = Id::SourcePrefixV4,
     .long_name = "source-prefix-v4",
     .value_name = "SOURCE_PREFIX_V4",
     .shown_default = shown<&Args::source_prefix_v4>,
     .integer = true,
     .max = 32,
     .help = "Bits de la dirección IPv4 que identifican un origen para el límite y los bloqueos "
             "(32: cada dirección)"},
    {.id = Id::SourcePrefixV6,
     .long_name = "source-prefix-v6",
     .value_name = "SOURCE_PREFIX_V6",
     .shown_default = shown<&Args::source_prefix_v6>,
     .integer = true,
     .max = 128,
     .help = "Bits de la dirección IPv6 que identifican un origen para el límite y los bloqueos "
             "(64: cada red /64)"},
    {.id = Id::TotalRate,
     .long_name = "total-rate",
     .value_name = "TOTAL_RATE",
     .shown_default = shown<&Args::total_rate>,
     .integer = true,
     .help = "Eventos por segundo de cada tipo que el kernel deja pasar de todos los orígenes "
             "juntos, tras la ráfaga; los orígenes ya conocidos pasan primero (0: sin límite)"},
    {.id = Id::TotalBurst,
     .long_name = "total-burst",
     .value_name = "TOTAL_BURST",
     .shown_default = shown<&Args::total_burst>,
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
     .shown_default = shown<&Args::ban_seconds>,
     .integer = true,
     .nonzero = true,
     .help = "Segundos que dura un bloqueo (con --enforce-block)"},
    {.id = Id::BanTableSize,
     .long_name = "ban-table-size",
     .value_name = "BAN_TABLE_SIZE",
     .shown_default = shown<&Args::ban_table_size>,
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
     .shown_default = shown_hand_over,
     .help = "Cómo sigue la captura tras un reinicio: off (se desengancha al parar), fdstore (el "
             "enlace XDP y los mapas quedan en el almacén de descriptores de systemd) o una ruta "
             "absoluta en bpffs donde fijarlos"},
    {.id = Id::RingKib,
     .long_name = "ring-kib",
     .value_name = "RING_KIB",
     .shown_default = shown<&Args::ring_kib>,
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
      // Compares each row's id with its position: StopTimeoutMs has the value 9 and must be row 9.
      // Swapping it with OutageHold would put 9 in row 8 and stop the build, where otherwise each
      // option would be parsed by the other's rules.
      for (std::size_t i = 0; i < kOptions.size(); ++i) {
        if (static_cast<std::size_t>(kOptions[i].id) != i) return false;
      }
      return true;
    }(),
    "the option table is in the order of Id: an option's index is its Id");

// Without these the sensor cannot run; every other option may be left out.
constexpr bool required(Id id) { return id == Id::GateUrl || id == Id::HmacSecret; }

// The largest ring buffer taken, in KiB: 1 GiB.
inline constexpr std::uint64_t kMaxRingKib = std::uint64_t{1} << 20;

// The options that go together: each one given without the other is missing the other.
inline constexpr std::array<std::pair<Id, Id>, 2> kPairs{
    {{Id::GateClientCert, Id::GateClientKey}, {Id::GateClientKey, Id::GateClientCert}}};

// Valid for both kOptions and the parser's Values, which has one slot for each row. It does no
// range check, so it relies on the enumerators and rows matching one to one.
constexpr std::size_t index_of(Id id) { return static_cast<std::size_t>(id); }

}  // namespace orvane::config::options
