#include "kestro/assessment/documents.hpp"

#include <gtest/gtest.h>

namespace kestro::assessment {
namespace {

TEST(AssessmentDocuments, AgentDocumentOfABareHostIsTheGoldenText) {
  Assessments assessments;
  assessments.workload_assessment = WorkloadAssessment{};
  EXPECT_EQ(assessments.agent_assessment_json(),
            R"({"agent_proxy_version":"1.24.3276","aws":null,"azure":null,"k8s":null,)"
            R"("os":{"environment":{}},"kestroCusp":{"kerberos":null},"github":null,)"
            R"("gitlab":null,"gcp":null,"terraform":null,"oidc":null,"version":"1.0.0"})");
  EXPECT_EQ(assessments.workload_assessment_json(),
            R"({"aws":null,"azure":null,"k8s":null,"host":null})");
}

TEST(AssessmentDocuments, MissingWorkloadAssessmentGivesEmptyTextAndOnlyTheAgentInTheLogForm) {
  Assessments assessments;
  EXPECT_EQ(assessments.workload_assessment_json(), "");
  EXPECT_EQ(redacted_log_form(assessments).rfind(R"({"agent_assessment":{)", 0), 0u);
}

TEST(AssessmentDocuments, AwsPartsAreWrittenInOrderAndOnlyWhenGathered) {
  WorkloadAssessment workload;
  workload.aws = AwsAssessment{};
  EXPECT_EQ(compact_json(json_value(workload)),
            R"({"aws":{},"azure":null,"k8s":null,"host":null})");

  AwsAssessment sts_only;
  sts_only.sts_get_caller_identity =
      StsGetCallerIdentityRequestParameters{{{"x-amz-date", "d"}, {"Authorization", "a"}}, "r"};
  EXPECT_EQ(compact_json(json_value(sts_only)),
            R"({"stsGetCallerIdentity":{"headers":{"Authorization":"a","x-amz-date":"d"},)"
            R"("region":"r"}})");

  AwsAssessment all{AwsEc2Metadata{"doc", "sig"}, AwsEcsMetadata{"c", "t"}, AwsLambdaInfo{"arn"},
                    StsGetCallerIdentityRequestParameters{{}, "eu-west-1"}};
  EXPECT_EQ(compact_json(json_value(all)),
            R"({"instanceIdentityDocument":"doc","instanceIdentityDocumentSignature":"sig",)"
            R"("ecs":{"containerMetadata":"c","taskMetadata":"t"},"lambda":{"arn":"arn"},)"
            R"("stsGetCallerIdentity":{"headers":{},"region":"eu-west-1"}})");
}

TEST(AssessmentDocuments, HostProcessIntegersAndSensors) {
  HostAssessment bare{"h", "m", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(compact_json(json_value(bare)), R"({"hostname":"h","machineId":"m"})");

  HostAssessment full{"h", "m", ProcessAssessment{"p", -5, 4294967295u, -2147483647 - 1, "/x", ""},
                      "sn", SensorAssessments{}};
  EXPECT_EQ(compact_json(json_value(full)),
            R"({"hostname":"h","machineId":"m","process":{"name":"p","pid":-5,)"
            R"("userId":4294967295,"processGroupId":-2147483648,"exePath":"/x","userName":""},)"
            R"("systemSerialNumber":"sn","sensors":{"crowdStrike":null}})");
}

TEST(AssessmentDocuments, EnvironmentKeysInByteOrderAndStringEscapes) {
  Assessments assessments;
  assessments.agent_assessment.os.environment = {
      {"KUBERNETES_PROVIDER_ID", "5"}, {"KESTRO_RESOURCE_SET_ID", "4"}, {"K8S_POD_NAME", "3"},
      {"K8S_NAMESPACE", "2"},          {"CLIENT_WORKLOAD_ID", "1"},     {"a_lower", "6"}};
  assessments.agent_assessment.kestro_cusp.kerberos =
      KerberosAssessment{"tab\t\x01/\xC3\xA9\"\\\b\f\n\r\x7F", "s"};
  const std::string text = assessments.agent_assessment_json();
  EXPECT_NE(text.find(R"("os":{"environment":{"CLIENT_WORKLOAD_ID":"1","K8S_NAMESPACE":"2",)"
                      R"("K8S_POD_NAME":"3","KESTRO_RESOURCE_SET_ID":"4",)"
                      R"("KUBERNETES_PROVIDER_ID":"5","a_lower":"6"}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("kestroCusp":{"kerberos":{"document":"tab\t\u0001/)"
                      "\xC3\xA9"
                      R"(\"\\\b\f\n\r)"
                      "\x7F"
                      R"(","signature":"s"}})"),
            std::string::npos)
      << text;
}

TEST(AssessmentDocuments, AzureAndIdentityTokenAndK8sMembers) {
  Assessments assessments;
  auto& agent = assessments.agent_assessment;
  agent.azure = AzureAttestedDocument{AzureAttestationMetadata{{"pkcs7", "SIG"}, "1234567890"}};
  agent.gitlab = OidcTokenWorkloadAssessment{"tok"};
  agent.k8s = nlohmann::json::parse(R"({"z":1,"configmap":{"b":null,"a":"x"}})");
  const std::string text = assessments.agent_assessment_json();
  EXPECT_NE(text.find(R"("azure":{"attested_document":{"encoding":"pkcs7","signature":"SIG",)"
                      R"("nonce":"1234567890"}},"k8s":{"configmap":{"a":"x","b":null},"z":1},)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("github":null,"gitlab":{"identityToken":"tok"},"gcp":null,)"),
            std::string::npos)
      << text;
}

TEST(AssessmentDocuments, LogFormRedactsBearerSecretsAndLeavesTheDocumentsAlone) {
  Assessments assessments;
  auto& agent = assessments.agent_assessment;
  agent.aws = AwsAssessment{
      AwsEc2Metadata{"doc", "ec2sig"}, std::nullopt, std::nullopt,
      StsGetCallerIdentityRequestParameters{{{"Authorization", "SENTINEL-STS-AUTH"},
                                             {"X-Amz-Security-Token", "SENTINEL-STS-SESSION"},
                                             {"x-amz-date", "20240101T000000Z"}},
                                            "us-east-1"}};
  agent.kestro_cusp.kerberos = KerberosAssessment{"SENTINEL-KRB-DOC", "SENTINEL-KRB-SIG"};
  agent.k8s = nlohmann::json{{"serviceAccountToken", "SENTINEL-SA-TOKEN"}};
  agent.github = OidcTokenWorkloadAssessment{"SENTINEL-GITHUB"};
  agent.oidc = OidcTokenWorkloadAssessment{"SENTINEL-OIDC"};
  assessments.workload_assessment = WorkloadAssessment{agent.aws, agent.azure, agent.k8s, {}};

  const std::string log_form = redacted_log_form(assessments);
  for (const char* secret :
       {"SENTINEL-STS-AUTH", "SENTINEL-STS-SESSION", "SENTINEL-KRB-DOC", "SENTINEL-KRB-SIG",
        "SENTINEL-SA-TOKEN", "SENTINEL-GITHUB", "SENTINEL-OIDC"}) {
    EXPECT_EQ(log_form.find(secret), std::string::npos) << secret << " in " << log_form;
  }
  EXPECT_EQ(
      log_form.rfind(R"({"workload_assessment":{"aws":{"instanceIdentityDocument":"doc",)", 0), 0u)
      << log_form;
  EXPECT_NE(log_form.find(R"("x-amz-date":"20240101T000000Z")"), std::string::npos);
  EXPECT_NE(log_form.find(R"("github":{"identityToken":"**REDACTED**"})"), std::string::npos);

  // The documents themselves still carry every value.
  const std::string sent =
      assessments.agent_assessment_json() + assessments.workload_assessment_json();
  for (const char* secret : {"SENTINEL-STS-AUTH", "SENTINEL-STS-SESSION", "SENTINEL-KRB-DOC",
                             "SENTINEL-SA-TOKEN", "SENTINEL-GITHUB"}) {
    EXPECT_NE(sent.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace kestro::assessment
