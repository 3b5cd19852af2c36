#include "kestro/types/config.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace kestro::types {
namespace {

using cli::ValueKind;

// Which value parser an option uses.
enum class Parse : std::uint8_t {
  ControllerUrl,
  YesNo,
  DeploymentModelIgnoreCase,
  LogLevelIgnoreCase,
  Port,
  Termination,
  U64,
  Count,
  NonZeroCount,
  Text,
  Ipv4,
  SocketAddr,
  KerberosBool,
  TrustedHost,
  AbsoluteUrl,
};

// One row of the option table: everything the declaration, the help and the reading need.
struct OptionRow {
  std::string_view id;
  std::string_view env;
  ValueKind kind;
  Parse parse;
  std::optional<std::string_view> default_value;
  bool hidden;
  std::string_view help;
  std::array<std::string_view, 2> long_help;
};

constexpr std::optional<std::string_view> kNoDefault = std::nullopt;

// Options 1 to 21, declared before the Kerberos part.
constexpr std::array kLeadingOptions = {
    OptionRow{"agent_controller_url",
              "KESTRO_AGENT_CONTROLLER",
              ValueKind::Single,
              Parse::ControllerUrl,
              kNoDefault,
              false,
              "Agent Controller's URL",
              {}},
    OptionRow{"enable_http_shutdown",
              "KESTRO_ENABLE_HTTP_SHUTDOWN",
              ValueKind::Flag,
              Parse::YesNo,
              "false",
              false,
              "Set to enable shutting down Agent Proxy via HTTP on `POST /quit`",
              {"When enabling this feature, care should be taken to only allow trusted sources to "
               "send the shutdown request."}},
    OptionRow{"agent_proxy_deployment_model",
              "KESTRO_AGENT_PROXY_DEPLOYMENT_MODEL",
              ValueKind::Single,
              Parse::DeploymentModelIgnoreCase,
              kNoDefault,
              false,
              "",
              {}},
    OptionRow{"log_level",
              "KESTRO_LOG_LEVEL",
              ValueKind::Single,
              Parse::LogLevelIgnoreCase,
              kNoDefault,
              false,
              "Agent Proxy's log level, defaults to \"info\"",
              {}},
    OptionRow{"log_level_deprecated",
              "KESTRO_LOG",
              ValueKind::Single,
              Parse::LogLevelIgnoreCase,
              kNoDefault,
              true,
              "KESTRO_LOG_LEVEL is the current name of this variable, in step with the other parts "
              "of the product; both names are read and one is chosen at run time",
              {}},
    OptionRow{"dns_listener_port",
              "DNS_LISTENER_PORT",
              ValueKind::Single,
              Parse::Port,
              "8053",
              false,
              "The port to run Agent Proxy's DNS listener on",
              {}},
    OptionRow{"http_server_port",
              "KESTRO_HTTP_SERVER_PORT",
              ValueKind::Single,
              Parse::Port,
              "8000",
              false,
              "The port to run Agent Proxy's HTTP server on",
              {}},
    OptionRow{"termination_strategy",
              "KESTRO_SIGTERM_STRATEGY",
              ValueKind::Single,
              Parse::Termination,
              "sigkill",
              false,
              "Agent Proxy's behavior when it receives a SIGTERM",
              {}},
    OptionRow{"cert_refresh_threshold",
              "CERT_REFRESH_THRESHOLD",
              ValueKind::Single,
              Parse::U64,
              kNoDefault,
              false,
              "TLS decrypt certificate refresh threshold",
              {"If the TLS decrypt certificate is set to expire within this many seconds, it will "
               "be proactively refreshed."}},
    OptionRow{"registration_buffer",
              "KESTRO_REGISTRATION_BUFFER",
              ValueKind::Single,
              Parse::U64,
              "2000",
              false,
              "How long to delay a request, in milliseconds, while the Agent Proxy hasn't yet "
              "registered and is still within the delay window",
              {}},
    OptionRow{"unregistered_delay_window",
              "KESTRO_REGISTRATION_DELAY_WINDOW",
              ValueKind::Single,
              Parse::U64,
              "2",
              false,
              "The number of seconds after Agent Proxy start in which we should delay processing a "
              "request, in the event the Agent Proxy hasn't yet registered",
              {}},
    OptionRow{"ecs_container_metadata_uri",
              "ECS_CONTAINER_METADATA_URI_V4",
              ValueKind::Single,
              Parse::Text,
              "",
              true,
              "Task and Container metadata endpoint paths available to ECS containers",
              {"This is exposed by the ECS environment and isn't something tweaked by the user."}},
    OptionRow{"agent_proxy_listener_ip",
              "KESTRO_AGENT_PROXY_LISTENER_IP",
              ValueKind::Single,
              Parse::Ipv4,
              "127.0.0.1",
              false,
              "Alternative IPv4 address for the Agent Proxy TCP and UDP servers",
              {}},
    OptionRow{"root_store_filepath",
              "AGENT_TRUST_PATH",
              ValueKind::Single,
              Parse::Text,
              kNoDefault,
              false,
              "Path to the root CA file used while establishing TLS connections to Kestro Cloud",
              {}},
    OptionRow{"cusp_controller_location",
              "KESTRO_CLOUD_LOCATION",
              ValueKind::Single,
              Parse::Text,
              kNoDefault,
              false,
              "Overrides the Cusp Controller endpoint retrieved from the registration",
              {}},
    OptionRow{"pass_through_traffic_before_registration",
              "KESTRO_PASS_THROUGH_TRAFFIC_BEFORE_REGISTRATION",
              ValueKind::EqualsOnlySwitch,
              Parse::YesNo,
              "true",
              false,
              "Delays starting all proxy tasks until after registration completes",
              {}},
    OptionRow{"max_events",
              "MAX_EVENTS_IN_QUEUE",
              ValueKind::Single,
              Parse::Count,
              "170000",
              false,
              "Maximum number of queued events",
              {}},
    OptionRow{"destination_host",
              "DESTINATION_HOST",
              ValueKind::Single,
              Parse::Text,
              kNoDefault,
              false,
              "Overrides reverse DNS lookup for the destination host",
              {"Only affects non-Linux installs."}},
    OptionRow{"destination_address",
              "DESTINATION_ADDRESS",
              ValueKind::Single,
              Parse::SocketAddr,
              kNoDefault,
              false,
              "Overrides the original destination address for all packets",
              {"Only affects non-Linux installs."}},
    OptionRow{"service_port",
              "KESTRO_SERVICE_PORT",
              ValueKind::Single,
              Parse::Port,
              "51234",
              false,
              "Port number at which HTTP health checks are served",
              {}},
    OptionRow{"metrics_port",
              "KESTRO_METRICS_PORT",
              ValueKind::Single,
              Parse::Port,
              "9099",
              false,
              "Port number at which we will serve Prometheus metrics",
              {}},
};

constexpr OptionRow kKerberosOption{"kerberos_attestation_enabled",
                                    "KESTRO_KERBEROS_ATTESTATION_ENABLED",
                                    ValueKind::OptionalValue,
                                    Parse::KerberosBool,
                                    "false",
                                    false,
                                    "Sets whether Kerberos attestation should be enabled",
                                    {}};

// Options 22 to 41, declared after the Kerberos part.
constexpr std::array kTrailingOptions = {
    OptionRow{"max_lambda_arn_wait_time_millis",
              "KESTRO_MAX_LAMBDA_ARN_WAIT_TIME_MILLIS",
              ValueKind::Single,
              Parse::U64,
              "100",
              false,
              "",
              {}},
    OptionRow{"lambda_wake_up_secs",
              "LAMBDA_WAKE_UP_SECS",
              ValueKind::Single,
              Parse::U64,
              "1",
              false,
              "Number of seconds to allow a Lambda container to wake up before forwarding "
              "traffic, following a container pause",
              {}},
    OptionRow{"resource_set_id",
              "KESTRO_RESOURCE_SET_ID",
              ValueKind::Single,
              Parse::Text,
              kNoDefault,
              false,
              "The resource set ID to use",
              {}},
    OptionRow{"steering_hosts",
              "KESTRO_STEERING_ALLOWED_HOSTS",
              ValueKind::List,
              Parse::Text,
              kNoDefault,
              false,
              "Hosts to monitor and route traffic for",
              {"When passed as an environment variable, the value(s) should be passed as a "
               "comma-separated list of hostnames, with no spaces between."}},
    OptionRow{"docker_container_cidr",
              "KESTRO_DOCKER_CONTAINER_CIDR",
              ValueKind::Single,
              Parse::Text,
              kNoDefault,
              false,
              "The CIDR block for the Docker network to proxy traffic from, if any",
              {"Agent Proxy only uses this value in conjunction with custom steering."}},
    OptionRow{"http_idle_timeout_secs",
              "KESTRO_HTTP_IDLE_TIMEOUT_SECS",
              ValueKind::Single,
              Parse::U64,
              kNoDefault,
              false,
              "This is maximum idle timeout of how long the Agent Proxy will keep an HTTP "
              "persistent connection open from Client Workload while no new requests are being "
              "sent",
              {}},
    OptionRow{"http_idle_timeout_sec",
              "KESTRO_HTTP_IDLE_TIMEOUT_SEC",
              ValueKind::Single,
              Parse::U64,
              kNoDefault,
              true,
              "**DEPRECATED** - use `http_idle_timeout_secs` instead",
              {}},
    OptionRow{"debug_max_captured_packets_per_device",
              "KESTRO_DEBUG_MAX_CAPTURED_PACKETS_PER_DEVICE",
              ValueKind::Single,
              Parse::NonZeroCount,
              kNoDefault,
              false,
              "Enable packet capture for the latest N packets *per device* (VM only)",
              {"When enabled: * Sending an HTTP `GET /packets` request to Agent Proxy's service "
               "server will produce a .pcap file of the last N packets for each device (N packets "
               "* M devices total). * Certain networking errors will cause Agent Proxy to produce "
               "a .pcap file of the last <debug_capture_history_secs> seconds of traffic across "
               "all devices.",
               "Packet captures are written to Agent Proxy's working directory."}},
    OptionRow{"debug_capture_history_secs",
              "KESTRO_DEBUG_CAPTURE_HISTORY_SECS",
              ValueKind::Single,
              Parse::U64,
              "30",
              false,
              "Produces a .pcap file with this many seconds of capture history on certain "
              "networking errors (only relevant when `debug_max_captured_packets` is set)",
              {}},
    OptionRow{"metrics_enabled",
              "KESTRO_METRICS_ENABLED",
              ValueKind::EqualsOnlySwitch,
              Parse::YesNo,
              "true",
              false,
              "Whether to enable Prometheus metrics endpoint",
              {}},
    OptionRow{"disable_directive_cache",
              "KESTRO_DISABLE_DIRECTIVE_CACHE",
              ValueKind::Flag,
              Parse::YesNo,
              "false",
              false,
              "Whether to disable the directive cache",
              {}},
    OptionRow{"process_id_enabled",
              "KESTRO_CLIENT_WORKLOAD_PROCESS_IDENTIFICATION_ENABLED",
              ValueKind::Flag,
              Parse::YesNo,
              "false",
              false,
              "Whether Agent Proxy should attempt to identify client workloads by process "
              "assessment",
              {}},
    OptionRow{
        "aws_region", "AWS_REGION", ValueKind::Single, Parse::Text, kNoDefault, false, "", {}},
    OptionRow{"aws_default_region",
              "AWS_DEFAULT_REGION",
              ValueKind::Single,
              Parse::Text,
              kNoDefault,
              false,
              "",
              {}},
    OptionRow{"aws_container_credentials_full_url",
              "AWS_CONTAINER_CREDENTIALS_FULL_URI",
              ValueKind::Single,
              Parse::Text,
              kNoDefault,
              false,
              "",
              {}},
    OptionRow{"aws_container_credentials_relative_url",
              "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
              ValueKind::Single,
              Parse::Text,
              kNoDefault,
              false,
              "",
              {}},
    OptionRow{"trusted_issuer_domains",
              "KESTRO_TRUSTED_ISSUER_DOMAINS",
              ValueKind::List,
              Parse::TrustedHost,
              kNoDefault,
              false,
              "A list of additional issuer domains to trust during proxy registration",
              {"Domains should be provided as a comma-separated list of hosts or IPv4 addresses. "
               "Example: 'localhost,example.com,192.168.1.1'"}},
    OptionRow{"enable_event_sending_endpoint",
              "ENABLE_EVENT_SENDING_ENDPOINT",
              ValueKind::EqualsOnlySwitch,
              Parse::YesNo,
              "true",
              true,
              "Set to enable forced event flushing via the `POST /flush-events`",
              {"**WARNING: THIS SHOULD NOT BE SHARED PUBLICLY**"}},
    OptionRow{"diagnostic_probe_urls",
              "KESTRO_DIAGNOSTIC_PROBE_URLS",
              ValueKind::List,
              Parse::AbsoluteUrl,
              kNoDefault,
              false,
              "Optional URLs to probe for diagnostic purposes. Will only probe once on startup, "
              "unless `KESTRO_DIAGNOSTIC_PROBE_FREQUENCY_SECS` is specified",
              {}},
    OptionRow{"diagnostic_probe_frequency_secs",
              "KESTRO_DIAGNOSTIC_PROBE_FREQUENCY_SECS",
              ValueKind::Single,
              Parse::U64,
              kNoDefault,
              false,
              "Frequency (in seconds) for diagnostic probes",
              {"If left blank, probes will only run once."}},
};

template <class T, class F>
cli::ValueParser typed(std::string type_name, F f) {
  return cli::make_parser<T>(std::move(type_name), std::move(f));
}

template <class E>
cli::ValueParser enumeration(std::string type_name, std::span<const E> variants,
                             std::optional<E> (*match)(std::string_view, bool)) {
  cli::ValueParser parser;
  parser.type_name = std::move(type_name);
  for (E variant : variants) parser.possible_values.emplace_back(command_line_value(variant));
  parser.parse = [match](std::string_view text) -> core::Result<std::any, std::string> {
    if (const auto value = match(text, /*ignore_case=*/true)) return std::any(*value);
    return core::unexpected(std::string());
  };
  return parser;
}

cli::ValueParser value_parser(Parse parse) {
  switch (parse) {
    case Parse::ControllerUrl:
      return typed<net::Url>("net::Url", parse_agent_controller_url);
    case Parse::AbsoluteUrl:
      return typed<net::Url>("net::Url", parse_absolute_url);
    case Parse::YesNo:
      return typed<bool>("bool", parse_yes_no_word);
    case Parse::DeploymentModelIgnoreCase:
      return enumeration<DeploymentModel>("DeploymentModel", all_deployment_models(),
                                          match_deployment_model);
    case Parse::LogLevelIgnoreCase:
      return enumeration<LogLevel>("LogLevel", all_log_levels(), match_log_level);
    case Parse::Port:
      return typed<std::uint16_t>("u16", parse_port);
    case Parse::Termination:
      return typed<TerminationStrategy>(
          "TerminationStrategy",
          [](std::string_view text) -> core::Result<TerminationStrategy, std::string> {
            return parse_termination_strategy(std::string(text));
          });
    case Parse::U64:
      return typed<std::uint64_t>("u64", parse_u64);
    case Parse::Count:
      return typed<std::size_t>("usize", parse_count);
    case Parse::NonZeroCount:
      return typed<std::size_t>("usize", parse_nonzero_count);
    case Parse::Text:
      return typed<std::string>(
          "String", [](std::string_view text) -> core::Result<std::string, std::string> {
            return std::string(text);
          });
    case Parse::Ipv4:
      return typed<net::Ipv4Address>("net::Ipv4Address", parse_ipv4_address);
    case Parse::SocketAddr:
      return typed<SocketAddress>("SocketAddress", parse_socket_address);
    case Parse::TrustedHost:
      return typed<net::Host>("net::Host", [](std::string_view text) {
        return parse_trusted_issuer_domain(std::string(text));
      });
    case Parse::KerberosBool: {
      cli::ValueParser parser;
      parser.type_name = "bool";
      parser.possible_values = {"true", "false"};
      parser.parse = [](std::string_view text) -> core::Result<std::any, std::string> {
        if (text == "true") return std::any(true);
        if (text == "false") return std::any(false);
        return core::unexpected(std::string());
      };
      return parser;
    }
  }
  return {};
}

std::string long_name(std::string_view id) {
  if (id == "steering_hosts") return "host";
  std::string name(id);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

std::string value_name(std::string_view id) {
  if (id == "agent_controller_url") return "KESTRO_AGENT_CONTROLLER";
  std::string name(id);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return name;
}

cli::OptionSpec make_option(const OptionRow& row, bool for_update) {
  cli::OptionSpec spec;
  spec.id = std::string(row.id);
  spec.long_name = long_name(row.id);
  spec.value_name = value_name(row.id);
  spec.env = std::string(row.env);
  spec.kind = row.kind;
  spec.parser = value_parser(row.parse);
  if (row.default_value) spec.default_value = std::string(*row.default_value);
  if (row.kind == ValueKind::EqualsOnlySwitch || row.kind == ValueKind::OptionalValue) {
    spec.missing_value = "true";
  }
  spec.hidden = row.hidden;
  spec.help = std::string(row.help);
  for (auto paragraph : row.long_help) {
    if (!paragraph.empty()) spec.long_help.emplace_back(paragraph);
  }
  if (row.id == "agent_controller_url") spec.required = !for_update;
  if (row.id == "agent_proxy_listener_ip") {
    // Compared with the raw text: the same word in capitals selects the virtual-appliance model
    // but keeps the loopback listener.
    spec.default_if =
        cli::ConditionalDefault{"agent_proxy_deployment_model", "virtual_appliance", "0.0.0.0"};
  }
  if (row.id == "diagnostic_probe_frequency_secs") spec.requires_ids = {"diagnostic_probe_urls"};
  return spec;
}

cli::Command declare_kerberos(cli::Command command, bool for_update) {
  command.group(
      cli::ArgGroup{"WindowsKerberosArgs", {std::string(kKerberosOption.id)}, true, false});
  command.option(make_option(kKerberosOption, for_update));
  return command;
}

cli::Command declare_proxy(cli::Command command, bool for_update) {
  command.group(cli::ArgGroup{"AgentProxyExternalArgs", {}, true, false});
  for (const auto& row : kLeadingOptions) command.option(make_option(row, for_update));
  command = declare_kerberos(std::move(command), for_update);
  for (const auto& row : kTrailingOptions) command.option(make_option(row, for_update));
  command.about("Kestro Agent Proxy");
  command.long_about(std::nullopt);
  command.version(std::string(kAgentProxyVersion));
  return command;
}

ParseError missing_field(std::string_view id) {
  ParseError error;
  error.kind = cli::ParseErrorKind::MissingRequiredArgument;
  error.message = "The following required argument was not provided: " + std::string(id);
  return error;
}

// Reads values out of a parse result, either copying them or taking them out.
class Reader {
 public:
  explicit Reader(const ParseResult& result) : result_(&result) {}
  Reader(ParseResult& result, TakeValues) : result_(&result), mutable_(&result) {}

  bool holds(std::string_view id) const { return result_->contains(id); }

  template <class T>
  std::optional<T> one(std::string_view id) {
    return mutable_ != nullptr ? mutable_->take_one<T>(id) : result_->get_one<T>(id);
  }
  template <class T>
  std::optional<std::vector<T>> many(std::string_view id) {
    return mutable_ != nullptr ? mutable_->take_many<T>(id) : result_->get_many<T>(id);
  }

 private:
  const ParseResult* result_;
  ParseResult* mutable_ = nullptr;
};

// Walks the fields in declaration order. In update mode a field whose id the parse result does
// not hold keeps its value.
class FieldWalker {
 public:
  FieldWalker(Reader& reader, bool update) : reader_(reader), update_(update) {}

  // A field that always carries a value.
  template <class T>
  core::Result<void, ParseError> required(std::string_view id, T& field) {
    if (update_ && !reader_.holds(id)) return {};
    auto value = reader_.one<T>(id);
    if (!value) return core::unexpected(missing_field(id));
    field = std::move(*value);
    return {};
  }

  template <class T>
  void optional(std::string_view id, std::optional<T>& field) {
    if (update_ && !reader_.holds(id)) return;
    field = reader_.one<T>(id);
  }

  // A list that is empty when absent.
  template <class T>
  void list(std::string_view id, std::vector<T>& field) {
    if (update_ && !reader_.holds(id)) return;
    field = reader_.many<T>(id).value_or(std::vector<T>{});
  }

  // A list that is none when absent.
  template <class T>
  void optional_list(std::string_view id, std::optional<std::vector<T>>& field) {
    if (update_ && !reader_.holds(id)) return;
    field = reader_.many<T>(id);
  }

 private:
  Reader& reader_;
  bool update_;
};

core::Result<void, ParseError> walk_kerberos(WindowsKerberosArgs& args, Reader& reader,
                                             bool update) {
  FieldWalker walk(reader, update);
  return walk.required("kerberos_attestation_enabled", args.kerberos_attestation_enabled);
}

core::Result<void, ParseError> walk_proxy(AgentProxyExternalArgs& a, Reader& reader, bool update) {
  FieldWalker walk(reader, update);
  KESTRO_RETURN_IF_ERROR(walk.required("agent_controller_url", a.agent_controller_url));
  KESTRO_RETURN_IF_ERROR(walk.required("enable_http_shutdown", a.enable_http_shutdown));
  walk.optional("agent_proxy_deployment_model", a.agent_proxy_deployment_model);
  walk.optional("log_level", a.log_level);
  walk.optional("log_level_deprecated", a.log_level_deprecated);
  KESTRO_RETURN_IF_ERROR(walk.required("dns_listener_port", a.dns_listener_port));
  KESTRO_RETURN_IF_ERROR(walk.required("http_server_port", a.http_server_port));
  KESTRO_RETURN_IF_ERROR(walk.required("termination_strategy", a.termination_strategy));
  walk.optional("cert_refresh_threshold", a.cert_refresh_threshold);
  KESTRO_RETURN_IF_ERROR(walk.required("registration_buffer", a.registration_buffer));
  KESTRO_RETURN_IF_ERROR(walk.required("unregistered_delay_window", a.unregistered_delay_window));
  KESTRO_RETURN_IF_ERROR(walk.required("ecs_container_metadata_uri", a.ecs_container_metadata_uri));
  KESTRO_RETURN_IF_ERROR(walk.required("agent_proxy_listener_ip", a.agent_proxy_listener_ip));
  walk.optional("root_store_filepath", a.root_store_filepath);
  walk.optional("cusp_controller_location", a.cusp_controller_location);
  KESTRO_RETURN_IF_ERROR(walk.required("pass_through_traffic_before_registration",
                                       a.pass_through_traffic_before_registration));
  KESTRO_RETURN_IF_ERROR(walk.required("max_events", a.max_events));
  walk.optional("destination_host", a.destination_host);
  walk.optional("destination_address", a.destination_address);
  KESTRO_RETURN_IF_ERROR(walk.required("service_port", a.service_port));
  KESTRO_RETURN_IF_ERROR(walk.required("metrics_port", a.metrics_port));
  KESTRO_RETURN_IF_ERROR(walk_kerberos(a.kerberos_args, reader, update));
  KESTRO_RETURN_IF_ERROR(
      walk.required("max_lambda_arn_wait_time_millis", a.max_lambda_arn_wait_time_millis));
  KESTRO_RETURN_IF_ERROR(walk.required("lambda_wake_up_secs", a.lambda_wake_up_secs));
  walk.optional("resource_set_id", a.resource_set_id);
  walk.list("steering_hosts", a.steering_hosts);
  walk.optional("docker_container_cidr", a.docker_container_cidr);
  walk.optional("http_idle_timeout_secs", a.http_idle_timeout_secs);
  walk.optional("http_idle_timeout_sec", a.http_idle_timeout_sec);
  walk.optional("debug_max_captured_packets_per_device", a.debug_max_captured_packets_per_device);
  KESTRO_RETURN_IF_ERROR(walk.required("debug_capture_history_secs", a.debug_capture_history_secs));
  KESTRO_RETURN_IF_ERROR(walk.required("metrics_enabled", a.metrics_enabled));
  KESTRO_RETURN_IF_ERROR(walk.required("disable_directive_cache", a.disable_directive_cache));
  KESTRO_RETURN_IF_ERROR(walk.required("process_id_enabled", a.process_id_enabled));
  walk.optional("aws_region", a.aws_region);
  walk.optional("aws_default_region", a.aws_default_region);
  walk.optional("aws_container_credentials_full_url", a.aws_container_credentials_full_url);
  walk.optional("aws_container_credentials_relative_url", a.aws_container_credentials_relative_url);
  walk.list("trusted_issuer_domains", a.trusted_issuer_domains);
  KESTRO_RETURN_IF_ERROR(
      walk.required("enable_event_sending_endpoint", a.enable_event_sending_endpoint));
  walk.optional_list("diagnostic_probe_urls", a.diagnostic_probe_urls);
  walk.optional("diagnostic_probe_frequency_secs", a.diagnostic_probe_frequency_secs);
  return {};
}

core::Result<AgentProxyExternalArgs, ParseError> read_proxy(Reader reader) {
  AgentProxyExternalArgs args;
  KESTRO_RETURN_IF_ERROR(walk_proxy(args, reader, /*update=*/false));
  return args;
}

core::Result<void, ParseError> update_proxy(AgentProxyExternalArgs& args, Reader reader) {
  // Work on a copy so that a failed update leaves the record as it was.
  AgentProxyExternalArgs updated = args;
  KESTRO_RETURN_IF_ERROR(walk_proxy(updated, reader, /*update=*/true));
  args = std::move(updated);
  return {};
}

core::Result<WindowsKerberosArgs, ParseError> read_kerberos(Reader reader) {
  WindowsKerberosArgs args;
  KESTRO_RETURN_IF_ERROR(walk_kerberos(args, reader, /*update=*/false));
  return args;
}

core::Result<void, ParseError> update_kerberos(WindowsKerberosArgs& args, Reader reader) {
  WindowsKerberosArgs updated = args;
  KESTRO_RETURN_IF_ERROR(walk_kerberos(updated, reader, /*update=*/true));
  args = updated;
  return {};
}

}  // namespace

cli::Command proxy_command() { return declare_proxy_options(cli::Command("Kestro Agent Proxy")); }

cli::Command proxy_command_for_update() {
  return declare_proxy_options_for_update(cli::Command("Kestro Agent Proxy"));
}

cli::Command declare_proxy_options(cli::Command command) {
  return declare_proxy(std::move(command), /*for_update=*/false);
}

cli::Command declare_proxy_options_for_update(cli::Command command) {
  return declare_proxy(std::move(command), /*for_update=*/true);
}

core::Result<AgentProxyExternalArgs, ParseError> proxy_args_from_parse_result(
    const ParseResult& result) {
  return read_proxy(Reader(result));
}

core::Result<AgentProxyExternalArgs, ParseError> proxy_args_from_parse_result(ParseResult& result,
                                                                              TakeValues) {
  return read_proxy(Reader(result, kTakeValues));
}

core::Result<void, ParseError> update_proxy_args_from_parse_result(AgentProxyExternalArgs& args,
                                                                   const ParseResult& result) {
  return update_proxy(args, Reader(result));
}

core::Result<void, ParseError> update_proxy_args_from_parse_result(AgentProxyExternalArgs& args,
                                                                   ParseResult& result,
                                                                   TakeValues) {
  return update_proxy(args, Reader(result, kTakeValues));
}

cli::Command declare_kerberos_options(cli::Command command) {
  return declare_kerberos(std::move(command), /*for_update=*/false);
}

cli::Command declare_kerberos_options_for_update(cli::Command command) {
  return declare_kerberos(std::move(command), /*for_update=*/true);
}

core::Result<WindowsKerberosArgs, ParseError> kerberos_args_from_parse_result(
    const ParseResult& result) {
  return read_kerberos(Reader(result));
}

core::Result<WindowsKerberosArgs, ParseError> kerberos_args_from_parse_result(ParseResult& result,
                                                                              TakeValues) {
  return read_kerberos(Reader(result, kTakeValues));
}

core::Result<void, ParseError> update_kerberos_args_from_parse_result(WindowsKerberosArgs& args,
                                                                      const ParseResult& result) {
  return update_kerberos(args, Reader(result));
}

core::Result<void, ParseError> update_kerberos_args_from_parse_result(WindowsKerberosArgs& args,
                                                                      ParseResult& result,
                                                                      TakeValues) {
  return update_kerberos(args, Reader(result, kTakeValues));
}

}  // namespace kestro::types
