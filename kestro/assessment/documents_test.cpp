#include "kestro/assessment/documents.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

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

namespace kestro::assessment {
namespace {

using nlohmann::json;

// Each case: two free JSON values and whether they are the same value.
struct JsonCase {
  const char* name;
  json a;
  json b;
  bool equal;
};

std::vector<JsonCase> json_cases() {
  json unordered = json::object();
  unordered["b"] = 2;
  unordered["a"] = 1;
  return {
      {"null and null", nullptr, nullptr, true},
      {"null and false", nullptr, false, false},
      {"integer, unsigned and float forms of one", json(1), json(1u), true},
      {"integer and integral float", json(-7), json(-7.0), true},
      {"zero and negative zero", json(0), json(-0.0), true},
      {"NaN equals itself", json(std::nan("")), json(std::nan("")), true},
      {"float and integer it rounds to", json(9007199254740992.0), json(9007199254740993LL), false},
      {"minus one and the unsigned of the same bits", json(-1), json(18446744073709551615ULL),
       false},
      {"fractions", json(0.5), json(0.25), false},
      {"number and its text", json(1), json("1"), false},
      {"texts byte for byte", json("caf\xc3\xa9"), json("cafe\xcc\x81"), false},
      {"members inserted in another order", unordered, json{{"a", 1}, {"b", 2}}, true},
      {"member values", json{{"a", 1}}, json{{"a", 2}}, false},
      {"arrays in order", json::array({1, 2}), json::array({2, 1}), false},
      {"array and a longer one", json::array({1}), json::array({1, 1}), false},
      {"nested numbers in their forms", json{{"n", json::array({1u, 2.0})}},
       json{{"n", json::array({1, 2})}}, true},
  };
}

TEST(AssessmentsIdentity, JsonValuesCompareAndHashByKindAndValue) {
  for (const JsonCase& c : json_cases()) {
    EXPECT_EQ(json_values_equal(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(json_values_equal(c.b, c.a), c.equal) << c.name;
    EXPECT_TRUE(json_values_equal(c.a, c.a)) << c.name;

    Assessments a;
    a.agent_assessment.k8s = c.a;
    Assessments b;
    b.agent_assessment.k8s = c.b;
    EXPECT_EQ(a == b, c.equal) << c.name;
    // Distinct values could share a hash; with these few and a fixed key they do not.
    EXPECT_EQ(hash_value(a) == hash_value(b), c.equal) << c.name;
  }
}

Assessments rich_assessments() {
  Assessments assessments;
  AgentAssessment& agent = assessments.agent_assessment;
  agent.aws = AwsAssessment{AwsEc2Metadata{"doc", "sig"}, std::nullopt, AwsLambdaInfo{"arn"},
                            StsGetCallerIdentityRequestParameters{{{"x-amz-date", "d"}}, "r"}};
  agent.k8s = json{{"namespace", "ns"}, {"serviceAccountToken", "SENTINEL-SA-TOKEN"}};
  agent.os.environment = {{"CLIENT_WORKLOAD_ID", "w"}};
  agent.kestro_cusp.kerberos = KerberosAssessment{"SENTINEL-KRB-DOC", "SENTINEL-KRB-SIG"};
  agent.github = OidcTokenWorkloadAssessment{"SENTINEL-GITHUB"};
  HostAssessment host{"h", "m", ProcessAssessment{"p", 1, 2, 3, "/bin/p", "u"}, "serial",
                      SensorAssessments{}};
  assessments.workload_assessment = WorkloadAssessment{agent.aws, std::nullopt, agent.k8s, host};
  return assessments;
}

void expect_texts_written_now(const Assessments& assessments, const std::string& name) {
  const auto texts = assessment_texts(assessments);
  ASSERT_NE(texts, nullptr) << name;
  EXPECT_EQ(texts->agent_assessment_json, assessments.agent_assessment_json()) << name;
  EXPECT_EQ(texts->workload_assessment_json, assessments.workload_assessment_json()) << name;
}

// Each record right after the one it is compared with, so that a record equal to its predecessor
// but written differently (1 and 1.0, 0 and -0.0) meets the remembered texts of the other.
TEST(AssessmentTexts, AreTheTextsOfTheRecordItselfWhateverCameBefore) {
  for (const JsonCase& c : json_cases()) {
    for (const json* k8s : {&c.a, &c.b, &c.a}) {
      Assessments agent_only;
      agent_only.agent_assessment.k8s = *k8s;
      expect_texts_written_now(agent_only, std::string(c.name) + " (agent)");
      Assessments with_workload = agent_only;
      with_workload.workload_assessment = WorkloadAssessment{};
      with_workload.workload_assessment->k8s = *k8s;
      expect_texts_written_now(with_workload, std::string(c.name) + " (workload)");
    }
  }
  const Assessments rich = rich_assessments();
  Assessments other_process = rich;
  other_process.workload_assessment->host->process->pid = 4;
  const Assessments* const records[] = {&rich, &rich, &other_process, &rich};
  for (const Assessments* record : records) {
    expect_texts_written_now(*record, "rich");
  }
}

TEST(AssessmentTexts, AnUnchangedRecordSharesTheTextsWrittenForItsPredecessor) {
  Assessments first = rich_assessments();
  const auto written = assessment_texts(first);
  const Assessments copy = first;
  EXPECT_EQ(assessment_texts(copy), written);
  first.agent_assessment.os.environment["K8S_POD_NAME"] = "p";
  EXPECT_NE(assessment_texts(first), written);
}

TEST(AssessmentsIdentity, EveryValueCountsAndEqualRecordsHashEqual) {
  const Assessments base = rich_assessments();
  const Assessments separately_built = rich_assessments();
  EXPECT_TRUE(base == separately_built);
  EXPECT_EQ(hash_value(base, 11, 22), hash_value(separately_built, 11, 22));
  EXPECT_EQ(std::hash<Assessments>{}(base), std::hash<Assessments>{}(separately_built));
  EXPECT_NE(hash_value(base, 11, 22), hash_value(base, 11, 23)) << "the hash key counts";

  struct Change {
    const char* name;
    void (*apply)(Assessments&);
  };
  const Change changes[] = {
      {"no workload assessment", [](Assessments& a) { a.workload_assessment.reset(); }},
      {"empty workload assessment", [](Assessments& a) { a.workload_assessment.emplace(); }},
      {"one byte of a token",
       [](Assessments& a) { a.agent_assessment.github->identity_token.back() = 'x'; }},
      {"token moved to another provider",
       [](Assessments& a) { std::swap(a.agent_assessment.github, a.agent_assessment.gitlab); }},
      {"absent sensors", [](Assessments& a) { a.workload_assessment->host->sensors.reset(); }},
      {"process id", [](Assessments& a) { a.workload_assessment->host->process->pid = 4; }},
      {"environment value",
       [](Assessments& a) { a.agent_assessment.os.environment["CLIENT_WORKLOAD_ID"] = "v"; }},
      {"header moved into the region",
       [](Assessments& a) {
         a.agent_assessment.aws->sts_get_caller_identity->headers = {{"x-amz-date", ""}};
         a.agent_assessment.aws->sts_get_caller_identity->region = "dr";
       }},
      {"free JSON member",
       [](Assessments& a) { a.workload_assessment->k8s["namespace"] = json::array({"ns"}); }},
      {"format version", [](Assessments& a) { a.agent_assessment.version = "1.0.1"; }},
  };
  for (const Change& change : changes) {
    Assessments changed = base;
    change.apply(changed);
    EXPECT_FALSE(changed == base) << change.name;
    EXPECT_NE(hash_value(changed, 11, 22), hash_value(base, 11, 22)) << change.name;
  }
}

TEST(AssessmentsIdentity, SharedRecordsAgreeWithTheRecordsTheyWereMadeFrom) {
  Assessments base = rich_assessments();
  base.workload_assessment->k8s["pod"] = 3;
  const Assessments base_copy = base;
  Assessments other = base;
  other.agent_assessment.github->identity_token.back() = 'x';
  Assessments other_form = base;
  other_form.workload_assessment->k8s["pod"] = 3.0;
  ASSERT_TRUE(other_form == base);

  const SharedAssessments first(base);
  const SharedAssessments again(base_copy);
  EXPECT_EQ(&*again, &*first) << "the same record in a row is shared, not copied";
  EXPECT_TRUE(again == base);

  // Each made after a different record: a value or only a written form apart.
  const SharedAssessments changed(other);
  const SharedAssessments formed(other_form);
  const SharedAssessments back(base);
  EXPECT_TRUE(changed == other);
  EXPECT_FALSE(changed == first);
  EXPECT_NE(changed.hash(), first.hash());
  EXPECT_TRUE(formed == first) << "equal by value";
  EXPECT_EQ(formed.hash(), first.hash());
  EXPECT_EQ(assessment_texts(*formed)->workload_assessment_json,
            assessment_texts(other_form)->workload_assessment_json)
      << "holds the record it was given, not an equal one of another form";
  EXPECT_TRUE(back == first);
  EXPECT_EQ(back.hash(), first.hash());
  EXPECT_TRUE(SharedAssessments() == Assessments{});
}

TEST(AssessmentsIdentity, DebugFormNamesTheRecordAndItsFieldsAndRedactsSecrets) {
  const Assessments assessments = rich_assessments();
  std::ostringstream printed;
  printed << assessments;
  const std::string debug = debug_string(assessments);
  EXPECT_EQ(printed.str(), debug);
  EXPECT_EQ(debug.rfind("Assessments { workload_assessment: {\"aws\":", 0), 0u) << debug;
  EXPECT_NE(debug.find(", agent_assessment: {\"agent_proxy_version\":"), std::string::npos);
  EXPECT_NE(debug.find(R"("namespace":"ns")"), std::string::npos) << debug;
  for (const char* secret :
       {"SENTINEL-SA-TOKEN", "SENTINEL-KRB-DOC", "SENTINEL-KRB-SIG", "SENTINEL-GITHUB"}) {
    EXPECT_EQ(debug.find(secret), std::string::npos) << secret << " in " << debug;
  }
  EXPECT_NE(debug_string(Assessments{}).find("workload_assessment: None, agent_assessment: {"),
            std::string::npos);
}

TEST(AssessmentsIdentity, KeyedHasherSeparatesTextsByLength) {
  KeyedHasher one(1, 2);
  one.write("ab");
  one.write("c");
  KeyedHasher other(1, 2);
  other.write("a");
  other.write("bc");
  EXPECT_NE(one.finish(), other.finish());
  EXPECT_EQ(one.finish(), one.finish());
}

TEST(AssessmentsIdentity, KeyedHasherIsSipHashOneThreeOverLengthPrefixedTexts) {
  // Reference values from an independent SipHash implementation (checked against the published
  // SipHash-2-4 vectors), key 00..0f, over the little-endian length followed by the bytes.
  KeyedHasher hasher(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
  hasher.write("abc");
  EXPECT_EQ(hasher.finish(), 0xfa0785910f6acbbaULL);
  hasher.write("defghijklmn");
  EXPECT_EQ(hasher.finish(), 0xbd0bca730b2048d1ULL);

  // Numbers and texts that start at every offset within a block, and texts that span blocks.
  KeyedHasher stream(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
  std::string long_text;
  for (char c = 0x40; c < 0x40 + 37; ++c) long_text += c;
  for (std::size_t k = 0; k <= 8; ++k) {
    stream.write(std::string_view("0123456789").substr(0, k));
    stream.write_u64(0x0123456789abcdefULL ^ k);
    stream.write(long_text);
  }
  EXPECT_EQ(stream.finish(), 0x3824560b84d42b98ULL);
}

}  // namespace
}  // namespace kestro::assessment
