#include "kestro/assessment/gather_settings.hpp"

#include <gtest/gtest.h>

#include "kestro/types/config_effective.hpp"

namespace kestro::assessment {
namespace {

TEST(ProxyAssessmentSettings, AreDerivedFromEachConfigurationRecordOnce) {
  // Before the installation they come from a fallback record, which must not outlive it.
  EXPECT_EQ(proxy_assessment_settings()->aws_region, std::nullopt);

  auto args = types::default_agent_proxy_args(types::DeploymentModel::Vm);
  args.aws_region = "eu-west-3";
  args.aws_container_credentials_full_url = "http://127.0.0.1:9/creds";
  args.process_id_enabled = true;
  args.kerberos_args.kerberos_attestation_enabled = true;
  ASSERT_TRUE(types::install_agent_proxy_args(args));

  const auto settings = proxy_assessment_settings();
  EXPECT_EQ(proxy_assessment_settings(), settings);
  const AssessmentSettings expected = assessment_settings_from_proxy_config();
  EXPECT_EQ(settings->agent_proxy_deployment_model, types::DeploymentModel::Vm);
  EXPECT_EQ(settings->aws_region, expected.aws_region);
  EXPECT_EQ(settings->aws_container_credentials_full_url,
            expected.aws_container_credentials_full_url);
  EXPECT_TRUE(settings->process_id_enabled);
  EXPECT_TRUE(settings->kerberos_attestation_enabled);
  ASSERT_TRUE(settings->agent_controller_url);
  EXPECT_EQ(settings->agent_controller_url->href(), args.agent_controller_url.href());
  EXPECT_FALSE(settings->client_id);
  EXPECT_FALSE(settings->identity_token);
}

}  // namespace
}  // namespace kestro::assessment
