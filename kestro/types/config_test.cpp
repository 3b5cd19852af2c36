#include "kestro/types/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestro/testing/log_capture.hpp"

namespace kestro::types {
namespace {

using cli::ParseErrorKind;
using cli::ValueSource;
using ::testing::HasSubstr;

constexpr std::string_view kControllerEnv = "KESTRO_AGENT_CONTROLLER=https://controller:8443";

core::Result<ParseResult, ParseError> parse_with(const cli::Command& command,
                                                 std::vector<std::string> args,
                                                 std::vector<std::string> env) {
  args.insert(args.begin(), "agent-proxy");
  const core::FixedEnvironment environment(std::move(env));
  return command.parse(args, environment);
}

// Parses with the full command and reads the record back.
core::Result<AgentProxyExternalArgs, ParseError> read(std::vector<std::string> args,
                                                      std::vector<std::string> env = {
                                                          std::string(kControllerEnv)}) {
  KESTRO_ASSIGN_OR_RETURN(auto parsed,
                          parse_with(proxy_command(), std::move(args), std::move(env)));
  return proxy_args_from_parse_result(parsed);
}

ParseError read_error(std::vector<std::string> args,
                      std::vector<std::string> env = {std::string(kControllerEnv)}) {
  auto args_or = read(std::move(args), std::move(env));
  EXPECT_FALSE(args_or.has_value());
  return args_or.has_value() ? ParseError{} : args_or.error();
}

TEST(ProxyOptions, OnlyTheControllerUrlGivesTheOptionDefaults) {
  const auto args = read({});
  ASSERT_TRUE(args.has_value()) << args.error().message;
  const AgentProxyExternalArgs& a = *args;
  EXPECT_EQ(a.agent_controller_url.href(), "https://controller:8443/");
  EXPECT_FALSE(a.enable_http_shutdown);
  EXPECT_EQ(a.agent_proxy_deployment_model, std::nullopt);
  EXPECT_EQ(a.log_level, std::nullopt);
  EXPECT_EQ(a.log_level_deprecated, std::nullopt);
  EXPECT_EQ(a.dns_listener_port, 8053);
  EXPECT_EQ(a.http_server_port, 8000);
  EXPECT_EQ(a.termination_strategy, TerminationStrategy::AwaitSigkill);
  EXPECT_EQ(a.cert_refresh_threshold, std::nullopt);
  EXPECT_EQ(a.registration_buffer, 2000u);
  EXPECT_EQ(a.unregistered_delay_window, 2u);
  EXPECT_EQ(a.ecs_container_metadata_uri, "");
  EXPECT_EQ(a.agent_proxy_listener_ip.to_string(), "127.0.0.1");
  EXPECT_EQ(a.root_store_filepath, std::nullopt);
  EXPECT_EQ(a.cusp_controller_location, std::nullopt);
  EXPECT_TRUE(a.pass_through_traffic_before_registration);
  EXPECT_EQ(a.max_events, 170000u);
  EXPECT_EQ(a.destination_host, std::nullopt);
  EXPECT_EQ(a.destination_address, std::nullopt);
  EXPECT_EQ(a.service_port, 51234);
  EXPECT_EQ(a.metrics_port, 9099);
  EXPECT_FALSE(a.kerberos_args.kerberos_attestation_enabled);
  EXPECT_EQ(a.max_lambda_arn_wait_time_millis, 100u);
  EXPECT_EQ(a.lambda_wake_up_secs, 1u);
  EXPECT_EQ(a.resource_set_id, std::nullopt);
  EXPECT_TRUE(a.steering_hosts.empty());
  EXPECT_EQ(a.docker_container_cidr, std::nullopt);
  EXPECT_EQ(a.http_idle_timeout_secs, std::nullopt);
  EXPECT_EQ(a.http_idle_timeout_sec, std::nullopt);
  EXPECT_EQ(a.debug_max_captured_packets_per_device, std::nullopt);
  EXPECT_EQ(a.debug_capture_history_secs, 30u);
  EXPECT_TRUE(a.metrics_enabled);
  EXPECT_FALSE(a.disable_directive_cache);
  EXPECT_FALSE(a.process_id_enabled);
  EXPECT_EQ(a.aws_region, std::nullopt);
  EXPECT_EQ(a.aws_default_region, std::nullopt);
  EXPECT_EQ(a.aws_container_credentials_full_url, std::nullopt);
  EXPECT_EQ(a.aws_container_credentials_relative_url, std::nullopt);
  EXPECT_TRUE(a.trusted_issuer_domains.empty());
  EXPECT_TRUE(a.enable_event_sending_endpoint);
  EXPECT_EQ(a.diagnostic_probe_urls, std::nullopt);
  EXPECT_EQ(a.diagnostic_probe_frequency_secs, std::nullopt);
}

TEST(ProxyOptions, EveryOptionIsReadFromItsEnvironmentVariable) {
  const auto args = read({}, {
                                 "KESTRO_AGENT_CONTROLLER=http://c:1",
                                 "KESTRO_ENABLE_HTTP_SHUTDOWN=yes",
                                 "KESTRO_AGENT_PROXY_DEPLOYMENT_MODEL=kubernetes",
                                 "KESTRO_LOG_LEVEL=debug",
                                 "KESTRO_LOG=trace",
                                 "DNS_LISTENER_PORT=1",
                                 "KESTRO_HTTP_SERVER_PORT=2",
                                 "KESTRO_SIGTERM_STRATEGY=immediate",
                                 "CERT_REFRESH_THRESHOLD=3",
                                 "KESTRO_REGISTRATION_BUFFER=4",
                                 "KESTRO_REGISTRATION_DELAY_WINDOW=5",
                                 "ECS_CONTAINER_METADATA_URI_V4=http://ecs",
                                 "KESTRO_AGENT_PROXY_LISTENER_IP=10.0.0.1",
                                 "AGENT_TRUST_PATH=/roots.pem",
                                 "KESTRO_CLOUD_LOCATION=cusp:443",
                                 "KESTRO_PASS_THROUGH_TRAFFIC_BEFORE_REGISTRATION=off",
                                 "MAX_EVENTS_IN_QUEUE=6",
                                 "DESTINATION_HOST=dest",
                                 "DESTINATION_ADDRESS=[::1]:7",
                                 "KESTRO_SERVICE_PORT=8",
                                 "KESTRO_METRICS_PORT=9",
                                 "KESTRO_KERBEROS_ATTESTATION_ENABLED=true",
                                 "KESTRO_MAX_LAMBDA_ARN_WAIT_TIME_MILLIS=10",
                                 "LAMBDA_WAKE_UP_SECS=11",
                                 "KESTRO_RESOURCE_SET_ID=rs",
                                 "KESTRO_STEERING_ALLOWED_HOSTS=a,b",
                                 "KESTRO_DOCKER_CONTAINER_CIDR=172.17.0.0/16",
                                 "KESTRO_HTTP_IDLE_TIMEOUT_SECS=12",
                                 "KESTRO_HTTP_IDLE_TIMEOUT_SEC=13",
                                 "KESTRO_DEBUG_MAX_CAPTURED_PACKETS_PER_DEVICE=14",
                                 "KESTRO_DEBUG_CAPTURE_HISTORY_SECS=15",
                                 "KESTRO_METRICS_ENABLED=false",
                                 "KESTRO_DISABLE_DIRECTIVE_CACHE=true",
                                 "KESTRO_CLIENT_WORKLOAD_PROCESS_IDENTIFICATION_ENABLED=1",
                                 "AWS_REGION=eu-west-1",
                                 "AWS_DEFAULT_REGION=us-east-1",
                                 "AWS_CONTAINER_CREDENTIALS_FULL_URI=http://full",
                                 "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI=/rel",
                                 "KESTRO_TRUSTED_ISSUER_DOMAINS=a.example,1.2.3.4",
                                 "ENABLE_EVENT_SENDING_ENDPOINT=no",
                                 "KESTRO_DIAGNOSTIC_PROBE_URLS=http://p1,http://p2",
                                 "KESTRO_DIAGNOSTIC_PROBE_FREQUENCY_SECS=16",
                             });
  ASSERT_TRUE(args.has_value()) << args.error().message;
  const AgentProxyExternalArgs& a = *args;
  EXPECT_EQ(a.agent_controller_url.href(), "http://c:1/");
  EXPECT_TRUE(a.enable_http_shutdown);
  EXPECT_EQ(a.agent_proxy_deployment_model, DeploymentModel::Kubernetes);
  EXPECT_EQ(a.log_level, LogLevel::Debug);
  EXPECT_EQ(a.log_level_deprecated, LogLevel::Trace);
  EXPECT_EQ(a.dns_listener_port, 1);
  EXPECT_EQ(a.http_server_port, 2);
  EXPECT_EQ(a.termination_strategy, TerminationStrategy::Immediate);
  EXPECT_EQ(a.cert_refresh_threshold, 3u);
  EXPECT_EQ(a.registration_buffer, 4u);
  EXPECT_EQ(a.unregistered_delay_window, 5u);
  EXPECT_EQ(a.ecs_container_metadata_uri, "http://ecs");
  EXPECT_EQ(a.agent_proxy_listener_ip.to_string(), "10.0.0.1");
  EXPECT_EQ(a.root_store_filepath, "/roots.pem");
  EXPECT_EQ(a.cusp_controller_location, "cusp:443");
  EXPECT_FALSE(a.pass_through_traffic_before_registration);
  EXPECT_EQ(a.max_events, 6u);
  EXPECT_EQ(a.destination_host, "dest");
  ASSERT_TRUE(a.destination_address.has_value());
  EXPECT_EQ(a.destination_address->to_string(), "[::1]:7");
  EXPECT_EQ(a.service_port, 8);
  EXPECT_EQ(a.metrics_port, 9);
  EXPECT_TRUE(a.kerberos_args.kerberos_attestation_enabled);
  EXPECT_EQ(a.max_lambda_arn_wait_time_millis, 10u);
  EXPECT_EQ(a.lambda_wake_up_secs, 11u);
  EXPECT_EQ(a.resource_set_id, "rs");
  EXPECT_EQ(a.steering_hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.docker_container_cidr, "172.17.0.0/16");
  EXPECT_EQ(a.http_idle_timeout_secs, 12u);
  EXPECT_EQ(a.http_idle_timeout_sec, 13u);
  EXPECT_EQ(a.debug_max_captured_packets_per_device, 14u);
  EXPECT_EQ(a.debug_capture_history_secs, 15u);
  EXPECT_FALSE(a.metrics_enabled);
  EXPECT_TRUE(a.disable_directive_cache);
  EXPECT_TRUE(a.process_id_enabled);
  EXPECT_EQ(a.aws_region, "eu-west-1");
  EXPECT_EQ(a.aws_default_region, "us-east-1");
  EXPECT_EQ(a.aws_container_credentials_full_url, "http://full");
  EXPECT_EQ(a.aws_container_credentials_relative_url, "/rel");
  ASSERT_EQ(a.trusted_issuer_domains.size(), 2u);
  EXPECT_EQ(a.trusted_issuer_domains[0], net::Host::domain("a.example"));
  EXPECT_EQ(a.trusted_issuer_domains[1].kind(), net::Host::Kind::Ipv4);
  EXPECT_FALSE(a.enable_event_sending_endpoint);
  ASSERT_TRUE(a.diagnostic_probe_urls.has_value());
  ASSERT_EQ(a.diagnostic_probe_urls->size(), 2u);
  EXPECT_EQ((*a.diagnostic_probe_urls)[1].href(), "http://p2/");
  EXPECT_EQ(a.diagnostic_probe_frequency_secs, 16u);
}

TEST(ProxyOptions, CommandLineWinsOverEnvironment) {
  const auto args = read(
      {"--agent-controller-url", "http://cli:1", "--dns-listener-port=53", "--log-level", "WARN"},
      {std::string(kControllerEnv), "DNS_LISTENER_PORT=99", "KESTRO_LOG_LEVEL=error"});
  ASSERT_TRUE(args.has_value()) << args.error().message;
  EXPECT_EQ(args->agent_controller_url.href(), "http://cli:1/");
  EXPECT_EQ(args->dns_listener_port, 53);
  EXPECT_EQ(args->log_level, LogLevel::Warn);
}

struct BoolCase {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<bool> expected;  // none: the parse fails with `kind`
  ParseErrorKind kind = ParseErrorKind::InvalidValue;
};

void run_bool_cases(const std::vector<BoolCase>& cases,
                    bool (*field)(const AgentProxyExternalArgs&)) {
  for (const auto& c : cases) {
    std::vector<std::string> env = c.env;
    env.emplace_back(kControllerEnv);
    const auto args = read(c.args, env);
    const std::string label = ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env);
    if (c.expected) {
      ASSERT_TRUE(args.has_value()) << label << ": " << args.error().message;
      EXPECT_EQ(field(*args), *c.expected) << label;
    } else {
      ASSERT_FALSE(args.has_value()) << label;
      EXPECT_EQ(args.error().kind, c.kind) << label << ": " << args.error().message;
      EXPECT_EQ(args.error().exit_code(), 2);
    }
  }
}

TEST(ProxyOptions, FlagMatrix) {
  run_bool_cases(
      {
          {{}, {}, false},
          {{"--enable-http-shutdown"}, {}, true},
          {{"--enable-http-shutdown=true"}, {}, std::nullopt, ParseErrorKind::UnexpectedValue},
          {{"--enable-http-shutdown", "--enable-http-shutdown"},
           {},
           std::nullopt,
           ParseErrorKind::ArgumentConflict},
          // A following word is not the flag's value.
          {{"--enable-http-shutdown", "false"}, {}, std::nullopt, ParseErrorKind::UnknownArgument},
          {{}, {"KESTRO_ENABLE_HTTP_SHUTDOWN=1"}, true},
          {{}, {"KESTRO_ENABLE_HTTP_SHUTDOWN=Off"}, false},
          {{}, {"KESTRO_ENABLE_HTTP_SHUTDOWN=maybe"}, std::nullopt},
          {{}, {"KESTRO_ENABLE_HTTP_SHUTDOWN="}, std::nullopt},
          {{"--enable-http-shutdown"}, {"KESTRO_ENABLE_HTTP_SHUTDOWN=false"}, true},
      },
      [](const AgentProxyExternalArgs& a) { return a.enable_http_shutdown; });
  run_bool_cases({{{"--disable-directive-cache"}, {}, true},
                  {{}, {"KESTRO_DISABLE_DIRECTIVE_CACHE=on"}, true}},
                 [](const AgentProxyExternalArgs& a) { return a.disable_directive_cache; });
  run_bool_cases({{{"--process-id-enabled"}, {}, true},
                  {{}, {"KESTRO_CLIENT_WORKLOAD_PROCESS_IDENTIFICATION_ENABLED=n"}, false}},
                 [](const AgentProxyExternalArgs& a) { return a.process_id_enabled; });
}

TEST(ProxyOptions, SwitchWithDefaultTrueMatrix) {
  run_bool_cases(
      {
          {{}, {}, true},
          {{"--metrics-enabled"}, {}, true},
          {{"--metrics-enabled=false"}, {}, false},
          {{"--metrics-enabled=off"}, {}, false},
          {{"--metrics-enabled=YES"}, {}, true},
          {{"--metrics-enabled="}, {}, std::nullopt},
          {{"--metrics-enabled=maybe"}, {}, std::nullopt},
          // The separate word is never the switch's value.
          {{"--metrics-enabled", "false"}, {}, std::nullopt, ParseErrorKind::UnknownArgument},
          {{}, {"KESTRO_METRICS_ENABLED=NO"}, false},
          {{}, {"KESTRO_METRICS_ENABLED=maybe"}, std::nullopt},
          {{"--metrics-enabled"}, {"KESTRO_METRICS_ENABLED=false"}, true},
      },
      [](const AgentProxyExternalArgs& a) { return a.metrics_enabled; });
  run_bool_cases(
      {{{"--pass-through-traffic-before-registration=0"}, {}, false}},
      [](const AgentProxyExternalArgs& a) { return a.pass_through_traffic_before_registration; });
  run_bool_cases({{{"--enable-event-sending-endpoint=f"}, {}, false},
                  {{}, {"ENABLE_EVENT_SENDING_ENDPOINT=false"}, false}},
                 [](const AgentProxyExternalArgs& a) { return a.enable_event_sending_endpoint; });
}

TEST(ProxyOptions, KerberosSwitchMatrix) {
  run_bool_cases(
      {
          {{}, {}, false},
          {{"--kerberos-attestation-enabled"}, {}, true},
          {{"--kerberos-attestation-enabled", "false"}, {}, false},
          {{"--kerberos-attestation-enabled", "true"}, {}, true},
          {{"--kerberos-attestation-enabled=false"}, {}, false},
          {{"--kerberos-attestation-enabled", "--metrics-enabled"}, {}, true},
          {{"--kerberos-attestation-enabled=FALSE"}, {}, std::nullopt},
          {{"--kerberos-attestation-enabled", "yes"}, {}, std::nullopt},
          {{"--kerberos-attestation-enabled", "true", "false"},
           {},
           std::nullopt,
           ParseErrorKind::UnknownArgument},
          {{}, {"KESTRO_KERBEROS_ATTESTATION_ENABLED=true"}, true},
          {{}, {"KESTRO_KERBEROS_ATTESTATION_ENABLED=yes"}, std::nullopt},
      },
      [](const AgentProxyExternalArgs& a) { return a.kerberos_args.kerberos_attestation_enabled; });
  const auto error = read_error({"--kerberos-attestation-enabled=1"});
  EXPECT_EQ(error.possible_values, (std::vector<std::string>{"true", "false"}));
}

TEST(ProxyOptions, ListMatrix) {
  struct ListCase {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> expected;
  };
  const ListCase cases[] = {
      {{"--host", "a,b", "--host=c"}, {}, {"a", "b", "c"}},
      {{}, {"KESTRO_STEERING_ALLOWED_HOSTS=a,b"}, {"a", "b"}},
      {{"--host", "c"}, {"KESTRO_STEERING_ALLOWED_HOSTS=a,b"}, {"c"}},
      {{"--host", "a,,b"}, {}, {"a", "", "b"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = c.env;
    env.emplace_back(kControllerEnv);
    const auto args = read(c.args, env);
    ASSERT_TRUE(args.has_value()) << args.error().message;
    EXPECT_EQ(args->steering_hosts, c.expected);
  }

  const auto domains = read({"--trusted-issuer-domains", "Example.COM,[::1]",
                             "--trusted-issuer-domains", "100.200.100.100"});
  ASSERT_TRUE(domains.has_value()) << domains.error().message;
  EXPECT_EQ(domains->trusted_issuer_domains,
            (std::vector<net::Host>{net::Host::domain("example.com"),
                                    net::Host::ipv6(net::Ipv6Address{{0, 0, 0, 0, 0, 0, 0, 1}}),
                                    net::Host::ipv4(net::Ipv4Address{{100, 200, 100, 100}})}));

  const auto empty_element =
      read_error({}, {std::string(kControllerEnv), "KESTRO_TRUSTED_ISSUER_DOMAINS=a.example,"});
  EXPECT_EQ(empty_element.kind, ParseErrorKind::InvalidValue);
  EXPECT_EQ(empty_element.reason,
            "Invalid trusted issuer domain '': empty host. Please provide a valid domain.");
}

TEST(ProxyOptions, DiagnosticProbes) {
  const auto absent = read({});
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->diagnostic_probe_urls, std::nullopt);

  const auto error = read_error({"--diagnostic-probe-frequency-secs", "60"});
  EXPECT_EQ(error.kind, ParseErrorKind::MissingRequiredArgument);
  EXPECT_THAT(error.message, HasSubstr("--diagnostic-probe-urls"));

  const auto with_env = read({"--diagnostic-probe-frequency-secs", "60"},
                             {std::string(kControllerEnv), "KESTRO_DIAGNOSTIC_PROBE_URLS=ftp://x"});
  ASSERT_TRUE(with_env.has_value()) << with_env.error().message;
  EXPECT_EQ(with_env->diagnostic_probe_frequency_secs, 60u);
  ASSERT_TRUE(with_env->diagnostic_probe_urls.has_value());
  EXPECT_EQ(with_env->diagnostic_probe_urls->front().href(), "ftp://x/");

  const auto bad_url = read_error({"--diagnostic-probe-urls", "http://a,nope"});
  EXPECT_EQ(bad_url.reason, "relative URL without a base");
}

TEST(ProxyOptions, ListenerDefaultFollowsTheRawDeploymentModelText) {
  struct ListenerCase {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::optional<DeploymentModel> model;
    std::string_view listener;
  };
  const ListenerCase cases[] = {
      {{}, {}, std::nullopt, "127.0.0.1"},
      {{"--agent-proxy-deployment-model", "virtual_appliance"},
       {},
       DeploymentModel::VirtualAppliance,
       "0.0.0.0"},
      {{},
       {"KESTRO_AGENT_PROXY_DEPLOYMENT_MODEL=virtual_appliance"},
       DeploymentModel::VirtualAppliance,
       "0.0.0.0"},
      {{"--agent-proxy-deployment-model=VIRTUAL_APPLIANCE"},
       {},
       DeploymentModel::VirtualAppliance,
       "127.0.0.1"},
      {{"--agent-proxy-deployment-model=vm"},
       {"KESTRO_AGENT_PROXY_DEPLOYMENT_MODEL=virtual_appliance"},
       DeploymentModel::Vm,
       "127.0.0.1"},
      {{"--agent-proxy-deployment-model=virtual_appliance", "--agent-proxy-listener-ip=10.1.1.1"},
       {},
       DeploymentModel::VirtualAppliance,
       "10.1.1.1"},
      {{"--agent-proxy-deployment-model=virtual_appliance"},
       {"KESTRO_AGENT_PROXY_LISTENER_IP=10.2.2.2"},
       DeploymentModel::VirtualAppliance,
       "10.2.2.2"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = c.env;
    env.emplace_back(kControllerEnv);
    const auto args = read(c.args, env);
    ASSERT_TRUE(args.has_value()) << args.error().message;
    EXPECT_EQ(args->agent_proxy_deployment_model, c.model);
    EXPECT_EQ(args->agent_proxy_listener_ip.to_string(), c.listener)
        << ::testing::PrintToString(c.args);
  }
}

TEST(ProxyOptions, RejectedValuesNameTheOptionAndTheReason) {
  struct RejectCase {
    std::vector<std::string> args;
    std::string_view option;
    std::string_view value;
    std::string_view reason;
  };
  const RejectCase cases[] = {
      {{"--dns-listener-port", "65536"},
       "--dns-listener-port <DNS_LISTENER_PORT>",
       "65536",
       "65536 is not in 0..=65535"},
      {{"--metrics-port=-1"}, "--metrics-port <METRICS_PORT>", "-1", "-1 is not in 0..=65535"},
      {{"--max-events", "1e5"},
       "--max-events <MAX_EVENTS>",
       "1e5",
       "invalid digit found in string"},
      {{"--registration-buffer", "18446744073709551616"},
       "--registration-buffer <REGISTRATION_BUFFER>",
       "18446744073709551616",
       "number too large to fit in target type"},
      {{"--debug-max-captured-packets-per-device", "0"},
       "--debug-max-captured-packets-per-device <DEBUG_MAX_CAPTURED_PACKETS_PER_DEVICE>",
       "0",
       "number would be zero for non-zero type"},
      {{"--agent-proxy-listener-ip", "1.2.3"},
       "--agent-proxy-listener-ip <AGENT_PROXY_LISTENER_IP>",
       "1.2.3",
       "invalid IPv4 address syntax"},
      {{"--destination-address", "localhost:80"},
       "--destination-address <DESTINATION_ADDRESS>",
       "localhost:80",
       "invalid socket address syntax"},
      {{"--agent-controller-url", "ftp://x"},
       "--agent-controller-url <KESTRO_AGENT_CONTROLLER>",
       "ftp://x",
       "The value of KESTRO_AGENT_CONTROLLER should be in the format: \"http[s]://HOST:PORT\". "
       "Got: ftp://x/"},
      {{"--agent-controller-url=127.0.0.1:8080"},
       "--agent-controller-url <KESTRO_AGENT_CONTROLLER>",
       "127.0.0.1:8080",
       "relative URL without a base"},
  };
  for (const auto& c : cases) {
    const auto error = read_error(c.args);
    EXPECT_EQ(error.kind, ParseErrorKind::InvalidValue) << error.message;
    EXPECT_EQ(error.option, c.option);
    EXPECT_EQ(error.value, c.value);
    EXPECT_EQ(error.reason, c.reason);
    EXPECT_THAT(error.message, HasSubstr(std::string(c.reason)));
  }
  EXPECT_TRUE(read({"--dns-listener-port", "65535"}).has_value());
  EXPECT_TRUE(read({"--debug-max-captured-packets-per-device", "1"}).has_value());
}

TEST(ProxyOptions, EnumerationsIgnoreCaseAndListTheirValues) {
  const auto upper = read({"--log-level", "INFO", "--agent-proxy-deployment-model", "ECS_FARGATE"});
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->log_level, LogLevel::Info);
  EXPECT_EQ(upper->agent_proxy_deployment_model, DeploymentModel::EcsFargate);

  const auto verbose = read_error({"--log-level", "verbose"});
  EXPECT_EQ(verbose.kind, ParseErrorKind::InvalidValue);
  EXPECT_EQ(verbose.possible_values,
            (std::vector<std::string>{"off", "trace", "debug", "info", "warn", "error"}));
  EXPECT_THAT(verbose.message,
              HasSubstr("[possible values: off, trace, debug, info, warn, error]"));
  EXPECT_EQ(read_error({"--agent-proxy-deployment-model", "ecs-fargate"}).kind,
            ParseErrorKind::InvalidValue);

  // Hidden options work although help leaves them out.
  const auto hidden = read({"--log-level-deprecated", "Debug", "--http-idle-timeout-sec", "90"});
  ASSERT_TRUE(hidden.has_value());
  EXPECT_EQ(hidden->log_level_deprecated, LogLevel::Debug);
  EXPECT_EQ(hidden->http_idle_timeout_sec, 90u);
}

TEST(ProxyOptions, InvalidUtf8IsRefused) {
  const std::string bad = "\xff\xfe";
  const auto text = read_error({"--resource-set-id", bad});
  EXPECT_EQ(text.kind, ParseErrorKind::InvalidUtf8);
  // Enumerations show the value decoded with replacement characters, and their values.
  const auto level = read_error({"--log-level", bad});
  EXPECT_EQ(level.kind, ParseErrorKind::InvalidValue);
  EXPECT_EQ(level.value, "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(level.possible_values.size(), 6u);
}

TEST(ProxyOptions, CommandLineShapeErrors) {
  EXPECT_EQ(read_error({"--dns-listener-port", "1", "--dns-listener-port", "2"}).kind,
            ParseErrorKind::ArgumentConflict);
  EXPECT_EQ(read_error({"--dns-listener-port"}).kind, ParseErrorKind::MissingValue);
  EXPECT_EQ(read_error({"--dns-listener-port", "--metrics-enabled"}).kind,
            ParseErrorKind::MissingValue);
  EXPECT_EQ(read_error({"--no-such-option"}).kind, ParseErrorKind::UnknownArgument);
  EXPECT_EQ(read_error({"stray"}).kind, ParseErrorKind::UnknownArgument);
  EXPECT_EQ(read_error({"-x"}).kind, ParseErrorKind::UnknownArgument);
  EXPECT_EQ(read_error({"--", "--metrics-enabled"}).kind, ParseErrorKind::UnknownArgument);
  // An option value that is the empty text is still a value.
  const auto empty = read({"--resource-set-id="});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->resource_set_id, "");
}

TEST(ProxyOptions, ControllerUrlIsRequiredExceptInUpdateMode) {
  const auto missing = read_error({}, {});
  EXPECT_EQ(missing.kind, ParseErrorKind::MissingRequiredArgument);
  EXPECT_THAT(missing.message, HasSubstr("--agent-controller-url <KESTRO_AGENT_CONTROLLER>"));
  EXPECT_EQ(missing.exit_code(), 2);
  EXPECT_TRUE(read({}, {"KESTRO_AGENT_CONTROLLER=http://env:1"}).has_value());

  auto update = parse_with(proxy_command_for_update(), {}, {});
  ASSERT_TRUE(update.has_value()) << update.error().message;
  // Reading a full record from it fails: the URL has no value.
  const auto full = proxy_args_from_parse_result(*update);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, ParseErrorKind::MissingRequiredArgument);
  EXPECT_EQ(full.error().message,
            "The following required argument was not provided: agent_controller_url");
}

TEST(ProxyOptions, UpdateReplacesHeldFieldsAndKeepsTheRest) {
  auto record = read({"--agent-controller-url", "http://original:1", "--dns-listener-port", "1",
                      "--resource-set-id", "keep", "--log-level", "debug", "--host", "x"});
  ASSERT_TRUE(record.has_value());

  auto update = parse_with(proxy_command_for_update(), {"--http-server-port", "9", "--host", "y,z"},
                           {"KESTRO_LOG=warn"});
  ASSERT_TRUE(update.has_value()) << update.error().message;
  ASSERT_TRUE(update_proxy_args_from_parse_result(*record, *update).has_value());

  EXPECT_EQ(record->agent_controller_url.href(), "http://original:1/");  // not held: kept
  EXPECT_EQ(record->resource_set_id, "keep");                            // not held: kept
  EXPECT_EQ(record->log_level, LogLevel::Debug);                         // not held: kept
  EXPECT_EQ(record->log_level_deprecated, LogLevel::Warn);
  EXPECT_EQ(record->http_server_port, 9);
  EXPECT_EQ(record->dns_listener_port, 8053);  // held through its default
  EXPECT_EQ(record->steering_hosts, (std::vector<std::string>{"y", "z"}));

  // An id held without a value ends the update with the missing-argument error, and the record
  // keeps every field, including those before the failing one.
  const AgentProxyExternalArgs before = *record;
  ParseResult held_without_value;
  held_without_value.insert("http_server_port", cli::MatchedOption{});
  held_without_value.insert("metrics_port", cli::MatchedOption{});
  cli::MatchedOption port;
  port.values.emplace_back(std::uint16_t{1});
  held_without_value.insert("dns_listener_port", std::move(port));
  const auto failed = update_proxy_args_from_parse_result(*record, held_without_value);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "The following required argument was not provided: http_server_port");
  EXPECT_EQ(*record, before);
}

TEST(ProxyOptions, TakingFormsEmptyTheParseResult) {
  auto parsed = parse_with(proxy_command(), {"--host", "a"}, {std::string(kControllerEnv)});
  ASSERT_TRUE(parsed.has_value());
  ParseResult copy = *parsed;

  const auto copied = proxy_args_from_parse_result(*parsed);
  ASSERT_TRUE(copied.has_value());
  EXPECT_TRUE(parsed->contains("steering_hosts"));

  const auto taken = proxy_args_from_parse_result(copy, kTakeValues);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, *copied);
  EXPECT_FALSE(copy.contains("steering_hosts"));
  EXPECT_FALSE(copy.contains("agent_controller_url"));
  // Read again, the values are gone.
  EXPECT_EQ(proxy_args_from_parse_result(copy, kTakeValues).error().message,
            "The following required argument was not provided: agent_controller_url");

  WindowsKerberosArgs kerberos{true};
  ParseResult empty;
  ASSERT_TRUE(update_kerberos_args_from_parse_result(kerberos, empty, kTakeValues).has_value());
  EXPECT_TRUE(kerberos.kerberos_attestation_enabled);
}

TEST(ProxyOptions, KerberosPartStandsAlone) {
  const auto command = declare_kerberos_options(cli::Command("k"));
  ASSERT_EQ(command.groups().size(), 1u);
  EXPECT_EQ(command.groups()[0].id, "WindowsKerberosArgs");
  EXPECT_EQ(command.groups()[0].members,
            (std::vector<std::string>{"kerberos_attestation_enabled"}));
  auto parsed = parse_with(command, {"--kerberos-attestation-enabled"}, {});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->source("kerberos_attestation_enabled"), ValueSource::CommandLine);
  EXPECT_TRUE(kerberos_args_from_parse_result(*parsed)->kerberos_attestation_enabled);
}

TEST(ProxyOptions, DeclarationFollowsTheTable) {
  const auto command = proxy_command();
  EXPECT_EQ(command.name(), "Kestro Agent Proxy");
  EXPECT_EQ(command.about(), "Kestro Agent Proxy");
  EXPECT_EQ(command.version(), "1.24.3276");
  ASSERT_EQ(command.options().size(), 42u);
  EXPECT_EQ(command.groups().front().id, "AgentProxyExternalArgs");
  EXPECT_TRUE(command.groups().front().members.empty());
  EXPECT_EQ(command.options()[20].id, "metrics_port");
  EXPECT_EQ(command.options()[21].id, "kerberos_attestation_enabled");
  EXPECT_EQ(command.options()[22].id, "max_lambda_arn_wait_time_millis");
  EXPECT_EQ(command.find_option("steering_hosts")->long_name, "host");
  EXPECT_EQ(command.find_option("agent_controller_url")->value_name, "KESTRO_AGENT_CONTROLLER");
  EXPECT_EQ(command.find_option("max_events")->value_name, "MAX_EVENTS");
  for (const auto& spec : command.options()) {
    EXPECT_EQ(spec.required, spec.id == "agent_controller_url") << spec.id;
  }
  const auto update = proxy_command_for_update();
  for (const auto& spec : update.options()) EXPECT_FALSE(spec.required);
}

TEST(ProxyOptions, HelpAndVersionGoToStandardOutput) {
  const auto help = parse_with(proxy_command(), {"--help"}, {});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().kind, ParseErrorKind::DisplayHelp);
  EXPECT_EQ(help.error().exit_code(), 0);
  EXPECT_FALSE(help.error().use_stderr());
  const std::string& page = help.error().message;
  EXPECT_THAT(page, HasSubstr("--agent-controller-url <KESTRO_AGENT_CONTROLLER>"));
  EXPECT_THAT(page, HasSubstr("Set to enable shutting down Agent Proxy via HTTP on `POST /quit`."
                              "\n\n          When enabling this feature"));
  EXPECT_THAT(page, HasSubstr("--host <STEERING_HOSTS>..."));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("--log-level-deprecated")));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("--http-idle-timeout-sec ")));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("--ecs-container-metadata-uri")));
  EXPECT_THAT(page, ::testing::Not(HasSubstr("--enable-event-sending-endpoint")));

  const auto short_help = parse_with(proxy_command(), {"-h"}, {});
  EXPECT_THAT(short_help.error().message, ::testing::Not(HasSubstr("When enabling this feature")));

  const auto version = parse_with(proxy_command(), {"--version"}, {});
  EXPECT_EQ(version.error().kind, ParseErrorKind::DisplayVersion);
  EXPECT_EQ(version.error().message, "Kestro Agent Proxy 1.24.3276\n");
  EXPECT_EQ(version.error().exit_code(), 0);
}

TEST(ProxyOptionsDeathTest, ReadingUnderTheWrongTypeStopsTheProcess) {
  ParseResult result;
  cli::MatchedOption matched;
  matched.values.emplace_back(std::string("not a port"));
  matched.type_name = "String";
  result.insert("dns_listener_port", std::move(matched));
  EXPECT_DEATH((void)result.get_one<std::uint16_t>("dns_listener_port"),
               "Mismatch between definition and access of `dns_listener_port`\\. Could not "
               "downcast to unsigned short, need to downcast to String");
}

}  // namespace
}  // namespace kestro::types
