#include "kestro/types/config_effective.hpp"

#include <atomic>
#include <nlohmann/json.hpp>
#include <utility>

#include "kestro/core/runtime.hpp"
#include "kestro/net/ip_address.hpp"
#include "kestro/types/log_target.hpp"

namespace kestro::types {
namespace {

constexpr std::string_view kTarget = kTypesLogTarget;

// The built-in records parse only constant texts; a failure is a fault of the program.
net::Url constant_url(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url) core::fatal("built-in URL " + std::string(text) + " does not parse");
  return std::move(*url);
}

SocketAddress constant_socket_address(std::string_view text) {
  auto address = parse_socket_address(text);
  if (!address) core::fatal("built-in address " + std::string(text) + " does not parse");
  return *address;
}

// The values both built-in records share; the callers set where they differ.
AgentProxyExternalArgs built_in_base() {
  AgentProxyExternalArgs args;
  args.enable_http_shutdown = false;
  args.log_level = LogLevel::Info;
  args.dns_listener_port = 8053;
  args.http_server_port = 8000;
  args.registration_buffer = 2000;
  args.unregistered_delay_window = 2;
  args.agent_proxy_listener_ip = net::Ipv4Address{{127, 0, 0, 1}};
  args.pass_through_traffic_before_registration = true;
  args.destination_address = constant_socket_address("127.0.0.1:0");
  args.service_port = 51234;
  args.metrics_port = 9099;
  args.kerberos_args.kerberos_attestation_enabled = false;
  args.max_lambda_arn_wait_time_millis = 100;
  args.lambda_wake_up_secs = 1;
  args.http_idle_timeout_secs = 3600;
  args.debug_capture_history_secs = 30;
  args.metrics_enabled = true;
  args.disable_directive_cache = false;
  args.process_id_enabled = false;
  args.enable_event_sending_endpoint = false;
  return args;
}

AgentProxyExternalArgs fallback_agent_proxy_args() {
  AgentProxyExternalArgs args = built_in_base();
  args.agent_controller_url = constant_url("http://localhost:8080");
  args.termination_strategy = TerminationStrategy::Immediate;
  args.max_events = 170000;
  return args;
}

std::atomic<std::shared_ptr<const AgentProxyExternalArgs>>& holder() {
  // A function-local static: created once, even under concurrent first use.
  static std::atomic<std::shared_ptr<const AgentProxyExternalArgs>> cell;
  return cell;
}

// The record in holder() once installed: loading the shared handle takes its lock bit and a
// reference, which a caller that only compares does not need.
std::atomic<const AgentProxyExternalArgs*>& installed_record() {
  static std::atomic<const AgentProxyExternalArgs*> record{nullptr};
  return record;
}

template <class T, class F>
nlohmann::ordered_json optional_json(const std::optional<T>& value, F&& convert) {
  if (!value) return nullptr;
  return convert(*value);
}

nlohmann::ordered_json host_json(const net::Host& host) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  switch (host.kind()) {
    case net::Host::Kind::Ipv4:
      object["Ipv4"] = host.ipv4().to_string();
      break;
    case net::Host::Kind::Ipv6:
      object["Ipv6"] = net::ip_address_text(host.ipv6());
      break;
    default:
      object["Domain"] = std::string(host.text());
      break;
  }
  return object;
}

nlohmann::ordered_json to_json(const AgentProxyExternalArgs& a) {
  using Json = nlohmann::ordered_json;
  const auto text = [](const std::string& s) { return Json(s); };
  const auto number = [](std::uint64_t n) { return Json(n); };
  Json j = Json::object();
  j["agent_controller_url"] = a.agent_controller_url.href();
  j["enable_http_shutdown"] = a.enable_http_shutdown;
  j["agent_proxy_deployment_model"] = optional_json(
      a.agent_proxy_deployment_model, [](DeploymentModel m) { return Json(variant_name(m)); });
  j["log_level"] = optional_json(a.log_level, [](LogLevel l) { return Json(variant_name(l)); });
  j["log_level_deprecated"] =
      optional_json(a.log_level_deprecated, [](LogLevel l) { return Json(variant_name(l)); });
  j["dns_listener_port"] = a.dns_listener_port;
  j["http_server_port"] = a.http_server_port;
  j["termination_strategy"] = variant_name(a.termination_strategy);
  j["cert_refresh_threshold"] = optional_json(a.cert_refresh_threshold, number);
  j["registration_buffer"] = a.registration_buffer;
  j["unregistered_delay_window"] = a.unregistered_delay_window;
  j["ecs_container_metadata_uri"] = a.ecs_container_metadata_uri;
  j["agent_proxy_listener_ip"] = a.agent_proxy_listener_ip.to_string();
  j["root_store_filepath"] = optional_json(a.root_store_filepath, text);
  j["cusp_controller_location"] = optional_json(a.cusp_controller_location, text);
  j["pass_through_traffic_before_registration"] = a.pass_through_traffic_before_registration;
  j["max_events"] = a.max_events;
  j["destination_host"] = optional_json(a.destination_host, text);
  j["destination_address"] = optional_json(
      a.destination_address, [](const SocketAddress& s) { return Json(s.to_string()); });
  j["service_port"] = a.service_port;
  j["metrics_port"] = a.metrics_port;
  j["kerberos_args"] = Json::object();
  j["kerberos_args"]["kerberos_attestation_enabled"] = a.kerberos_args.kerberos_attestation_enabled;
  j["max_lambda_arn_wait_time_millis"] = a.max_lambda_arn_wait_time_millis;
  j["lambda_wake_up_secs"] = a.lambda_wake_up_secs;
  j["resource_set_id"] = optional_json(a.resource_set_id, text);
  j["steering_hosts"] = Json::array();
  for (const auto& host : a.steering_hosts) j["steering_hosts"].push_back(host);
  j["docker_container_cidr"] = optional_json(a.docker_container_cidr, text);
  j["http_idle_timeout_secs"] = optional_json(a.http_idle_timeout_secs, number);
  j["http_idle_timeout_sec"] = optional_json(a.http_idle_timeout_sec, number);
  j["debug_max_captured_packets_per_device"] =
      optional_json(a.debug_max_captured_packets_per_device, number);
  j["debug_capture_history_secs"] = a.debug_capture_history_secs;
  j["metrics_enabled"] = a.metrics_enabled;
  j["disable_directive_cache"] = a.disable_directive_cache;
  j["process_id_enabled"] = a.process_id_enabled;
  j["aws_region"] = optional_json(a.aws_region, text);
  j["aws_default_region"] = optional_json(a.aws_default_region, text);
  j["aws_container_credentials_full_url"] =
      optional_json(a.aws_container_credentials_full_url, text);
  j["aws_container_credentials_relative_url"] =
      optional_json(a.aws_container_credentials_relative_url, text);
  j["trusted_issuer_domains"] = Json::array();
  for (const auto& host : a.trusted_issuer_domains) {
    j["trusted_issuer_domains"].push_back(host_json(host));
  }
  j["enable_event_sending_endpoint"] = a.enable_event_sending_endpoint;
  j["diagnostic_probe_urls"] =
      optional_json(a.diagnostic_probe_urls, [](const std::vector<net::Url>& urls) {
        Json array = Json::array();
        for (const auto& url : urls) array.push_back(url.href());
        return array;
      });
  j["diagnostic_probe_frequency_secs"] = optional_json(a.diagnostic_probe_frequency_secs, number);
  return j;
}

std::string_view filter_name(core::log::LevelFilter filter) {
  using core::log::LevelFilter;
  switch (filter) {
    case LevelFilter::Off:
      return "off";
    case LevelFilter::Error:
      return "error";
    case LevelFilter::Warn:
      return "warn";
    case LevelFilter::Info:
      return "info";
    case LevelFilter::Debug:
      return "debug";
    case LevelFilter::Trace:
      return "trace";
  }
  return "info";
}

}  // namespace

std::shared_ptr<const AgentProxyExternalArgs> current_agent_proxy_args() {
  if (auto installed = holder().load(std::memory_order_acquire)) return installed;
  return std::make_shared<const AgentProxyExternalArgs>(fallback_agent_proxy_args());
}

const AgentProxyExternalArgs* installed_agent_proxy_args() {
  return installed_record().load(std::memory_order_acquire);
}

bool install_agent_proxy_args(AgentProxyExternalArgs args) {
  std::shared_ptr<const AgentProxyExternalArgs> expected;
  auto installed = std::make_shared<const AgentProxyExternalArgs>(std::move(args));
  const AgentProxyExternalArgs* record = installed.get();
  if (!holder().compare_exchange_strong(expected, std::move(installed),
                                        std::memory_order_acq_rel)) {
    return false;
  }
  installed_record().store(record, std::memory_order_release);
  return true;
}

AgentProxyExternalArgs default_agent_proxy_args(std::optional<DeploymentModel> model) {
  AgentProxyExternalArgs args = built_in_base();
  args.agent_controller_url = constant_url("http://localhost:5000");
  args.agent_proxy_deployment_model = model;
  auto level = parse_log_level("info");
  if (!level) core::fatal(level.error().message());
  args.log_level = *level;
  args.termination_strategy = TerminationStrategy::AwaitSigkill;
  args.max_events = 100;
  return args;
}

core::log::LevelFilter resolve_log_level(const AgentProxyExternalArgs& args) {
  if (args.log_level && args.log_level_deprecated) {
    const auto filter = to_level_filter(*args.log_level);
    KESTRO_WARN(kTarget,
                "Both KESTRO_LOG_LEVEL and KESTRO_LOG specified. Using the value in "
                "KESTRO_LOG_LEVEL: {}.",
                filter_name(filter));
    return filter;
  }
  if (args.log_level) return to_level_filter(*args.log_level);
  if (args.log_level_deprecated) {
    KESTRO_WARN(kTarget,
                "KESTRO_LOG environment variable is deprecated. Use KESTRO_LOG_LEVEL instead.");
    return to_level_filter(*args.log_level_deprecated);
  }
  return core::log::LevelFilter::Info;
}

std::uint64_t resolve_http_idle_timeout(const AgentProxyExternalArgs& args) {
  if (args.http_idle_timeout_secs && args.http_idle_timeout_sec) {
    KESTRO_WARN(kTarget,
                "Both KESTRO_HTTP_IDLE_TIMEOUT_SECS and KESTRO_HTTP_IDLE_TIMEOUT_SEC specified. "
                "Using the value in KESTRO_HTTP_IDLE_TIMEOUT_SECS: {}.",
                *args.http_idle_timeout_secs);
    return *args.http_idle_timeout_secs;
  }
  if (args.http_idle_timeout_secs) return *args.http_idle_timeout_secs;
  if (args.http_idle_timeout_sec) {
    KESTRO_WARN(kTarget,
                "KESTRO_HTTP_IDLE_TIMEOUT_SEC environment variable is deprecated. Use "
                "KESTRO_HTTP_IDLE_TIMEOUT_SECS instead.");
    return *args.http_idle_timeout_sec;
  }
  return 3600;
}

std::string to_string(const AgentProxyExternalArgs& args) {
  return to_json(args).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestro::types
