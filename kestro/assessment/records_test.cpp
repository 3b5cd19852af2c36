#include "kestro/assessment/records.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <iterator>

#include "kestro/assessment/host/host_assessment.hpp"

namespace kestro::assessment {
namespace {

template <class T>
std::string written(const T& value) {
  return compact_json(json_value(value));
}

TEST(AssessmentRecords, AwsPartsAreWrittenOnlyWhenGathered) {
  const AwsEc2Metadata ec2{"ZG9j", "sig\n"};
  const StsGetCallerIdentityRequestParameters sts{
      {{"x-amz-date", "20240101T000000Z"}, {"authorization", "AWS4"}, {"X-Upper", "u"}},
      "eu-west-1"};
  struct Case {
    AwsAssessment aws;
    std::string json;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{ec2, {}, {}, {}},
       R"({"instanceIdentityDocument":"ZG9j","instanceIdentityDocumentSignature":"sig\n"})"},
      {{{}, {}, {}, sts},
       R"({"stsGetCallerIdentity":{"headers":{"X-Upper":"u","authorization":"AWS4",)"
       R"("x-amz-date":"20240101T000000Z"},"region":"eu-west-1"}})"},
      {{ec2, AwsEcsMetadata{"Yw==", "dA=="}, AwsLambdaInfo{"arn:aws:lambda:r:1:function:f"}, sts},
       R"({"instanceIdentityDocument":"ZG9j","instanceIdentityDocumentSignature":"sig\n",)"
       R"("ecs":{"containerMetadata":"Yw==","taskMetadata":"dA=="},)"
       R"("lambda":{"arn":"arn:aws:lambda:r:1:function:f"},)"
       R"("stsGetCallerIdentity":{"headers":{"X-Upper":"u","authorization":"AWS4",)"
       R"("x-amz-date":"20240101T000000Z"},"region":"eu-west-1"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.aws), c.json);
  EXPECT_EQ(written(std::optional<AwsAssessment>()), "null");
}

TEST(AssessmentRecords, NestedRecordsAndNulls) {
  const AzureAttestedDocument azure{{{"enc", "sig"}, "1234567890"}};
  EXPECT_EQ(written(azure),
            R"({"attested_document":{"encoding":"enc","signature":"sig","nonce":"1234567890"}})");
  EXPECT_EQ(written(std::optional<AzureAttestedDocument>()), "null");
  EXPECT_EQ(written(KestroCuspAssessment{}), R"({"kerberos":null})");
  EXPECT_EQ(written(KestroCuspAssessment{KerberosAssessment{"d", "s"}}),
            R"({"kerberos":{"document":"d","signature":"s"}})");
  EXPECT_EQ(written(OsAssessments{}), R"({"environment":{}})");
  EXPECT_EQ(written(OidcTokenWorkloadAssessment{"a.b.c"}), R"({"identityToken":"a.b.c"})");
  EXPECT_EQ(written(std::optional<OidcTokenWorkloadAssessment>()), "null");
}

TEST(AssessmentRecords, StringsUseOnlyTheStandardEscapes) {
  const OidcTokenWorkloadAssessment token{"t\t\x01/\xc3\xa9\"\\\x7f"};
  EXPECT_EQ(written(token), "{\"identityToken\":\"t\\t\\u0001/\xc3\xa9\\\"\\\\\x7f\"}");
}

TEST(AssessmentRecords, FreeJsonValuesKeepByteOrder) {
  nlohmann::json k8s;
  k8s["serviceAccountToken"] = "tok\n";
  k8s["configmap"]["b"]["k"] = nullptr;
  k8s["configmap"]["A"]["z"] = "1";
  k8s["configmap"]["A"]["Z"] = "2";
  EXPECT_EQ(
      written(k8s),
      R"({"configmap":{"A":{"Z":"2","z":"1"},"b":{"k":null}},"serviceAccountToken":"tok\n"})");
  EXPECT_EQ(written(nlohmann::json()), "null");
}

TEST(EnvironmentAssessment, ReportsTheListedVariablesInByteOrder) {
  const core::FixedEnvironment all({"KUBERNETES_PROVIDER_ID=p", "KESTRO_RESOURCE_SET_ID=env-rs",
                                    "K8S_POD_NAME=pod", "K8S_NAMESPACE=", "CLIENT_WORKLOAD_ID=w",
                                    "OTHER=x", "k8s_pod_name=lower"});
  EXPECT_EQ(written(OsAssessments{environment_assessment(all, std::nullopt)}),
            R"({"environment":{"CLIENT_WORKLOAD_ID":"w","K8S_NAMESPACE":"","K8S_POD_NAME":"pod",)"
            R"("KESTRO_RESOURCE_SET_ID":"env-rs","KUBERNETES_PROVIDER_ID":"p"}})");
  // The caller's resource set wins over the environment's.
  EXPECT_EQ(environment_assessment(all, "caller-rs").at("KESTRO_RESOURCE_SET_ID"), "caller-rs");

  EXPECT_TRUE(environment_assessment(core::FixedEnvironment(), std::nullopt).empty());
  // A value that is not UTF-8 is left out.
  const core::FixedEnvironment bad({"K8S_POD_NAME=\xff", "CLIENT_WORKLOAD_ID=w"});
  EXPECT_EQ(environment_assessment(bad, std::nullopt), (StringMap{{"CLIENT_WORKLOAD_ID", "w"}}));
  EXPECT_EQ(environment_assessment(core::FixedEnvironment(), "rs"),
            (StringMap{{"KESTRO_RESOURCE_SET_ID", "rs"}}));
}

// The live environment's record follows every kind of change, each checked against a reading of
// a snapshot of the environment taken at that moment.
TEST(EnvironmentAssessment, OfTheProcessEnvironmentFollowsEveryChange) {
  const std::optional<std::string> saved_id = core::process_environment().get("CLIENT_WORKLOAD_ID");
  const std::optional<std::string> saved_pod = core::process_environment().get("K8S_POD_NAME");
  static char pod_entry[] = "K8S_POD_NAME=pod";
  const std::function<void()> changes[] = {
      [] {
        ::unsetenv("CLIENT_WORKLOAD_ID");
        ::unsetenv("K8S_POD_NAME");
      },
      [] {},
      [] { ::setenv("CLIENT_WORKLOAD_ID", "a", 1); },
      [] { ::setenv("CLIENT_WORKLOAD_ID", "b", 1); },
      [] { ::setenv("CLIENT_WORKLOAD_ID", "a", 1); },
      [] { ::putenv(pod_entry); },
      [] { ::setenv("CLIENT_WORKLOAD_ID", "\xff", 1); },
      [] { ::unsetenv("K8S_POD_NAME"); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    changes[i]();
    const core::FixedEnvironment snapshot(core::process_environment().entries());
    EXPECT_EQ(environment_assessment(core::process_environment(), std::nullopt),
              environment_assessment(snapshot, std::nullopt));
  }
  EXPECT_EQ(environment_assessment(core::process_environment(), "rs").at("KESTRO_RESOURCE_SET_ID"),
            "rs");

  ::unsetenv("CLIENT_WORKLOAD_ID");
  if (saved_id) ::setenv("CLIENT_WORKLOAD_ID", saved_id->c_str(), 1);
  if (saved_pod) ::setenv("K8S_POD_NAME", saved_pod->c_str(), 1);
}

TEST(AzureAttestedMetadataResponseReader, AcceptsTheObjectFormOnly) {
  struct Case {
    std::string text;
    std::optional<AzureAttestedMetadataResponse> value;
    std::string error;
  };
  const Case cases[] = {
      {R"( {"encoding":"pkcs7","extra":[1,{}],"signature":"MII"} )",
       AzureAttestedMetadataResponse{"pkcs7", "MII"}, ""},
      {R"({"encoding":"pkcs7"})", std::nullopt, "missing field `signature` at line 1 column 20"},
      {R"({"encoding":"a","encoding":"b","signature":"s"})", std::nullopt,
       "duplicate field `encoding` at line 1 column 17"},
      {R"({"encoding":1,"signature":"s"})", std::nullopt,
       "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"(["a","b"])", std::nullopt, ""},
      {R"({"encoding":"a","signature":"s"} x)", std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_azure_attested_metadata_response(c.text);
    if (c.value) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, *c.value);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
    }
  }
}

}  // namespace
}  // namespace kestro::assessment
