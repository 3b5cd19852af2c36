#include "kestro/proxy/lib.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kestro/core/environment.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/types/config.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy {
namespace {

TEST(ListenerPorts, RecordsTheHttpPortBesideTheAllTrafficPort) {
  ListenerPortCell cell;
  set_listener_ports(8000, cell);
  EXPECT_EQ(listener_port_map(cell), (ListenerPortMap{{"http", 8000}, {"all_traffic", 38080}}));
}

TEST(ListenerPorts, DefaultMapWhileUnset) {
  const ListenerPortCell cell;
  EXPECT_EQ(listener_port_map(cell), (ListenerPortMap{{"http", 8000}, {"all_traffic", 38080}}));
}

TEST(ListenerPorts, ASecondCallKeepsTheFirstMapAndWarns) {
  testing::LogCapture capture;
  ListenerPortCell cell;
  set_listener_ports(9000, cell);
  const ListenerPortMap* first = &listener_port_map(cell);
  EXPECT_TRUE(capture.records_for("kestro_proxy").empty());

  set_listener_ports(9001, cell);
  EXPECT_EQ(&listener_port_map(cell), first);
  EXPECT_EQ(listener_port_map(cell), (ListenerPortMap{{"http", 9000}, {"all_traffic", 38080}}));
  EXPECT_TRUE(capture.contains(
      core::log::Level::Warn, "kestro_proxy",
      "Listener ports are already set; keeping them and ignoring the HTTP port 9001."));
}

TEST(ListenerAddresses, EmptyWhileUnsetThenTheRecordedList) {
  ListenerAddressCell cell;
  EXPECT_TRUE(listener_addresses(cell).empty());
  const ListenerAddresses bound = {{boost::asio::ip::make_address("0.0.0.0"), 8000},
                                   {boost::asio::ip::make_address("::1"), 9000}};
  set_listener_addresses(bound, cell);
  EXPECT_EQ(listener_addresses(cell), bound);
}

TEST(ListenerAddresses, ASecondCallKeepsTheFirstListAndWarns) {
  testing::LogCapture capture;
  ListenerAddressCell cell;
  const ListenerAddresses first = {{boost::asio::ip::make_address("127.0.0.1"), 8000}};
  set_listener_addresses(first, cell);
  const ListenerAddresses* stored = &listener_addresses(cell);
  EXPECT_TRUE(capture.records_for("kestro_proxy").empty());

  set_listener_addresses({{boost::asio::ip::make_address("0.0.0.0"), 8000},
                          {boost::asio::ip::make_address("::"), 8001}},
                         cell);
  EXPECT_EQ(&listener_addresses(cell), stored);
  EXPECT_EQ(listener_addresses(cell), first);
  EXPECT_TRUE(capture.contains(
      core::log::Level::Warn, "kestro_proxy",
      "Listener addresses are already set; keeping them and ignoring the 2 given."));
}

// Installs the configuration that `args` and `env` give the proxy command; the configuration is
// process-wide and installed once, so callers run this in a child process.
void install_proxy_config(std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), "agent-proxy");
  const core::FixedEnvironment environment(std::move(env));
  auto parsed = types::proxy_command().parse(args, environment);
  if (!parsed) std::exit(2);
  auto config = types::proxy_args_from_parse_result(*parsed);
  if (!config || !types::install_agent_proxy_args(*std::move(config))) std::exit(3);
}

TEST(AssessmentSettingsDeathTest, KerberosAloneAndNoAwsOptions) {
  EXPECT_EXIT(
      {
        install_proxy_config({"--kerberos-attestation-enabled"},
                             {"KESTRO_AGENT_CONTROLLER=https://controller:8443"});
        const auto settings = assessment_settings_from_proxy_config();
        const bool ok = !settings.aws_region && !settings.aws_default_region &&
                        !settings.aws_container_credentials_full_url &&
                        !settings.aws_container_credentials_relative_url &&
                        settings.kerberos_attestation_enabled && !settings.process_id_enabled &&
                        settings.agent_controller_url &&
                        settings.agent_controller_url->href() == "https://controller:8443/" &&
                        !settings.agent_proxy_deployment_model && !settings.client_id &&
                        !settings.identity_token && !settings.resource_set_id;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AssessmentSettingsDeathTest, CopiesEveryValueTheGatheringReads) {
  EXPECT_EXIT(
      {
        install_proxy_config(
            {}, {"KESTRO_AGENT_CONTROLLER=https://controller:8443",
                 "ECS_CONTAINER_METADATA_URI_V4=http://169.254.170.2/v4/abc",
                 "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI=/v2/credentials/id",
                 "AWS_CONTAINER_CREDENTIALS_FULL_URI=http://169.254.170.23/v1/credentials",
                 "AWS_REGION=eu-west-1", "AWS_DEFAULT_REGION=us-east-1",
                 "KESTRO_CLIENT_WORKLOAD_PROCESS_IDENTIFICATION_ENABLED=true",
                 "KESTRO_AGENT_PROXY_DEPLOYMENT_MODEL=ecs_fargate", "KESTRO_RESOURCE_SET_ID=rs"});
        const auto settings = assessment_settings_from_proxy_config();
        const bool ok =
            settings.ecs_container_metadata_uri == "http://169.254.170.2/v4/abc" &&
            settings.aws_container_credentials_relative_url == "/v2/credentials/id" &&
            settings.aws_container_credentials_full_url == "http://169.254.170.23/v1/credentials" &&
            settings.aws_region == "eu-west-1" && settings.aws_default_region == "us-east-1" &&
            settings.process_id_enabled && !settings.kerberos_attestation_enabled &&
            settings.agent_proxy_deployment_model == types::DeploymentModel::EcsFargate &&
            // The proxy's own resource set is not the gathering's.
            !settings.resource_set_id;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestro::proxy
