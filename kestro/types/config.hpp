#pragma once

// The agent proxy's configuration: the record AgentProxyExternalArgs, the command-line options
// (each with an environment-variable fallback) that fill it, and the update mode that applies a
// later parse to an existing record.
//
// Typical use at start-up:
//   auto command = proxy_command();
//   auto parsed = command.parse(argv, core::process_environment());
//   if (!parsed) { print parsed.error().message; exit(parsed.error().exit_code()); }
//   auto args = proxy_args_from_parse_result(*parsed);

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestro/core/result.hpp"
#include "kestro/net/url.hpp"
#include "kestro/types/config_values.hpp"
#include "kestro/types/options.hpp"

namespace kestro::types {

struct WindowsKerberosArgs {
  bool kerberos_attestation_enabled = false;

  friend bool operator==(const WindowsKerberosArgs&, const WindowsKerberosArgs&) = default;
};

// The fields are in declaration order of the options and of the configuration dump.
struct AgentProxyExternalArgs {
  net::Url agent_controller_url;
  bool enable_http_shutdown = false;
  std::optional<DeploymentModel> agent_proxy_deployment_model;
  std::optional<LogLevel> log_level;
  // The same setting read from its older environment name, KESTRO_LOG.
  std::optional<LogLevel> log_level_deprecated;
  std::uint16_t dns_listener_port = 0;
  std::uint16_t http_server_port = 0;
  TerminationStrategy termination_strategy = TerminationStrategy::AwaitSigkill;
  std::optional<std::uint64_t> cert_refresh_threshold;  // seconds
  std::uint64_t registration_buffer = 0;                // milliseconds
  std::uint64_t unregistered_delay_window = 0;          // seconds
  std::string ecs_container_metadata_uri;
  net::Ipv4Address agent_proxy_listener_ip;
  std::optional<std::string> root_store_filepath;
  std::optional<std::string> cusp_controller_location;
  bool pass_through_traffic_before_registration = false;
  std::size_t max_events = 0;
  std::optional<std::string> destination_host;
  std::optional<SocketAddress> destination_address;
  std::uint16_t service_port = 0;
  std::uint16_t metrics_port = 0;
  WindowsKerberosArgs kerberos_args;
  std::uint64_t max_lambda_arn_wait_time_millis = 0;
  std::uint64_t lambda_wake_up_secs = 0;
  std::optional<std::string> resource_set_id;
  std::vector<std::string> steering_hosts;
  std::optional<std::string> docker_container_cidr;
  std::optional<std::uint64_t> http_idle_timeout_secs;
  // Deprecated spelling of http_idle_timeout_secs.
  std::optional<std::uint64_t> http_idle_timeout_sec;
  std::optional<std::size_t> debug_max_captured_packets_per_device;  // never 0
  std::uint64_t debug_capture_history_secs = 0;
  bool metrics_enabled = false;
  bool disable_directive_cache = false;
  bool process_id_enabled = false;
  std::optional<std::string> aws_region;
  std::optional<std::string> aws_default_region;
  std::optional<std::string> aws_container_credentials_full_url;
  std::optional<std::string> aws_container_credentials_relative_url;
  // Each a domain, IPv4 or IPv6 host.
  std::vector<net::Host> trusted_issuer_domains;
  bool enable_event_sending_endpoint = false;
  std::optional<std::vector<net::Url>> diagnostic_probe_urls;
  std::optional<std::uint64_t> diagnostic_probe_frequency_secs;

  friend bool operator==(const AgentProxyExternalArgs&, const AgentProxyExternalArgs&) = default;
};

// What a reading operation does with the parse result it is handed: the plain forms copy the
// values out and leave it intact; the forms taking `kTakeValues` remove each value they read.
struct TakeValues {};
inline constexpr TakeValues kTakeValues{};

using cli::ParseError;
using cli::ParseResult;

// The version string the proxy command reports.
inline constexpr std::string_view kAgentProxyVersion = "1.24.3276";

// The command "Kestro Agent Proxy" with every option declared.
cli::Command proxy_command();
// The same command with no option required, for update_proxy_args_from_parse_result.
cli::Command proxy_command_for_update();
cli::Command declare_proxy_options(cli::Command command);
cli::Command declare_proxy_options_for_update(cli::Command command);

// Reads the record back from a parse. A field that must hold a value and has none ends the
// reading with a missing-required-argument error naming its id.
core::Result<AgentProxyExternalArgs, ParseError> proxy_args_from_parse_result(
    const ParseResult& result);
core::Result<AgentProxyExternalArgs, ParseError> proxy_args_from_parse_result(ParseResult& result,
                                                                              TakeValues);
// Replaces every field whose id the parse result holds; the others keep their value.
core::Result<void, ParseError> update_proxy_args_from_parse_result(AgentProxyExternalArgs& args,
                                                                   const ParseResult& result);
core::Result<void, ParseError> update_proxy_args_from_parse_result(AgentProxyExternalArgs& args,
                                                                   ParseResult& result, TakeValues);

cli::Command declare_kerberos_options(cli::Command command);
cli::Command declare_kerberos_options_for_update(cli::Command command);
core::Result<WindowsKerberosArgs, ParseError> kerberos_args_from_parse_result(
    const ParseResult& result);
core::Result<WindowsKerberosArgs, ParseError> kerberos_args_from_parse_result(ParseResult& result,
                                                                              TakeValues);
core::Result<void, ParseError> update_kerberos_args_from_parse_result(WindowsKerberosArgs& args,
                                                                      const ParseResult& result);
core::Result<void, ParseError> update_kerberos_args_from_parse_result(WindowsKerberosArgs& args,
                                                                      ParseResult& result,
                                                                      TakeValues);

}  // namespace kestro::types
