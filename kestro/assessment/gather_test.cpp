#include "kestro/assessment/gather.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "kestro/assessment/lib.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/assessment/host/host_mocks.hpp"
#include "kestro/testing/log_capture.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::log::Level;
using testing::CapturedRecord;
using testing::LogCapture;
using types::DeploymentModel;

// Runs `task` and fails the test instead of hanging when it does not finish in time (a lock held
// across a fetch would deadlock the fetch's own slot access).
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (future.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    io.restart();
    io.run_for(10ms);
  }
  return future.get();
}

// A scripted source: each call counts and answers from `answer`.
template <class T>
struct Script {
  std::atomic<int> calls{0};
  std::function<asio::awaitable<core::Result<T>>()> answer =
      []() -> asio::awaitable<core::Result<T>> { co_return core::fail("no answer scripted"); };
  asio::awaitable<core::Result<T>> call() {
    ++calls;
    co_return co_await answer();
  }
};

template <class T>
std::function<asio::awaitable<core::Result<T>>()> answers(core::Result<T> value) {
  return [value]() -> asio::awaitable<core::Result<T>> { co_return value; };
}

class FakeAws final : public aws::AwsAssessmentGathering {
 public:
  asio::awaitable<core::Result<AwsEc2Metadata>> fetch_aws_ec2_metadata() const override {
    co_return co_await ec2.call();
  }
  asio::awaitable<core::Result<AwsEcsMetadata>> fetch_aws_ecs_metadata(std::string) const override {
    ADD_FAILURE() << "the ECS source is never started";
    co_return core::fail("unexpected");
  }
  mutable Script<AwsEc2Metadata> ec2;
};

class FakeAzure final : public azure::AzureAssessmentGathering {
 public:
  asio::awaitable<core::Result<AzureAttestationMetadata>> fetch_azure_metadata() const override {
    co_return co_await document.call();
  }
  mutable Script<AzureAttestationMetadata> document;
};

class FakeKerberos final : public kerberos::KerberosAssessmentGathering {
 public:
  explicit FakeKerberos(Script<KerberosAssessment>& script) : script_(script) {}
  asio::awaitable<core::Result<KerberosAssessment>> get() const override {
    co_return co_await script_.call();
  }

 private:
  Script<KerberosAssessment>& script_;
};

// Every metadata read fails, so that no step reaches the network.
class NoMetadata final : public kestro::aws::MetadataReading {
 public:
  asio::awaitable<core::Result<std::string>> get_metadata_text(net::HttpRequest,
                                                               std::chrono::milliseconds) override {
    co_return core::fail("no metadata service in tests");
  }
};

KerberosAssessment kerberos_expiring_at(std::int64_t seconds, std::string signature = "sig") {
  return KerberosAssessment{core::base64_encode(R"({"expiresAt":)" + std::to_string(seconds) + "}"),
                            std::move(signature)};
}

const AzureAttestationMetadata kAzureDocument{{"pkcs7", "azure-signature"}, "1234567890"};

// One process's worth of gathering state over fakes and a manual clock.
struct World {
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<FakeAws> aws = std::make_shared<FakeAws>();
  std::shared_ptr<FakeAzure> azure = std::make_shared<FakeAzure>();
  Script<KerberosAssessment> kerberos;
  std::vector<std::string> kerberos_urls;
  std::atomic<int> gatherers_made{0};
  std::optional<CloudPlatform> platform;
  AssessmentCache cache{clock};
  std::shared_ptr<host::MockHostAssessmentGathering> host = host::fixed_host_assessment_gathering();
  AssessmentGathererHolder holder{
      [this](std::optional<DeploymentModel> model) { return make(model); }};

  explicit World(std::optional<CloudPlatform> on = std::nullopt) : platform(on) {
    aws->ec2.answer = answers(core::Result<AwsEc2Metadata>(AwsEc2Metadata{"doc", "ec2-sig"}));
    azure->document.answer = answers(core::Result<AzureAttestationMetadata>(kAzureDocument));
  }

  asio::awaitable<std::shared_ptr<AssessmentGatherer>> make(std::optional<DeploymentModel> model) {
    ++gatherers_made;
    PlatformDetectionState::Options options;
    options.clock = clock;
    const auto on = platform;
    options.aws_probe = [on](std::string) -> asio::awaitable<bool> {
      co_return on == CloudPlatform::Aws;
    };
    options.azure_probe = [on](std::string) -> asio::awaitable<bool> {
      co_return on == CloudPlatform::Azure;
    };
    auto detection = std::make_unique<PlatformDetectionState>(model, std::move(options));
    co_await detect_platform(*detection);
    AssessmentGatherer::Sources sources;
    sources.aws = aws;
    sources.azure = azure;
    sources.kerberos = [this](net::Url url) {
      kerberos_urls.push_back(url.href());
      return std::make_shared<FakeKerberos>(kerberos);
    };
    sources.metadata_reader = std::make_shared<NoMetadata>();
    co_return std::make_shared<AssessmentGatherer>(std::move(sources), std::move(detection));
  }

  GatheringContext context() { return GatheringContext{&holder, cache, host}; }

  Assessments gather(const AssessmentSettings& settings,
                     const core::EnvironmentSource& environment = core::FixedEnvironment()) {
    return run(gather_assessments(context(), settings, environment, std::nullopt));
  }

  std::int64_t unix_now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch())
        .count();
  }
};

// The records of the assessment targets other than the per-gathering debug line.
std::vector<CapturedRecord> non_debug(const LogCapture& logs) {
  std::vector<CapturedRecord> out;
  for (auto& record : logs.records_for("kestro_assessment")) {
    if (record.level != Level::Debug) {
      out.push_back(std::move(record));
    }
  }
  return out;
}

bool logged(const LogCapture& logs, std::string_view message) {
  for (const auto& record : logs.records()) {
    if (record.message == message) {
      return true;
    }
  }
  return false;
}

const core::FixedEnvironment kAwsKeys(
    {"AWS_ACCESS_KEY_ID=AKIDEXAMPLE",
     "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"});

struct ModelCase {
  std::optional<CloudPlatform> platform;
  std::optional<DeploymentModel> model;
  int ec2_calls;
  bool sts_attempted;
  int azure_calls;
  bool host_present;
};

TEST(PlatformGathering, DeploymentModelDecidesWhichSourcesRun) {
  using enum DeploymentModel;
  constexpr auto kAws = CloudPlatform::Aws;
  constexpr auto kAzure = CloudPlatform::Azure;
  const std::vector<ModelCase> cases = {
      {kAws, std::nullopt, 1, false, 0, false},   {kAws, Vm, 1, true, 0, true},
      {kAws, Kubernetes, 1, false, 0, false},     {kAws, EcsFargate, 1, true, 0, false},
      {kAws, LambdaContainer, 1, true, 0, false}, {kAws, VirtualAppliance, 1, false, 0, false},
      {kAzure, std::nullopt, 0, false, 0, false}, {kAzure, Vm, 0, false, 1, true},
      {kAzure, Kubernetes, 0, false, 1, false},   {kAzure, VirtualAppliance, 0, false, 1, false},
      {std::nullopt, Vm, 0, false, 0, true},      {std::nullopt, std::nullopt, 0, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "platform " << (c.platform ? text_form(*c.platform) : "none") << ", model "
                 << (c.model ? types::command_line_value(*c.model) : "none"));
    LogCapture logs;
    World world(c.platform);
    AssessmentSettings settings;
    settings.agent_proxy_deployment_model = c.model;
    settings.aws_region = "us-east-1";
    const Assessments result = world.gather(settings, kAwsKeys);

    EXPECT_EQ(world.aws->ec2.calls, c.ec2_calls);
    EXPECT_EQ(world.azure->document.calls, c.azure_calls);
    EXPECT_EQ(logged(logs, "Getting AWS STS request parameters."), c.sts_attempted);
    const AgentAssessment& agent = result.agent_assessment;
    EXPECT_EQ(agent.aws.has_value(), c.platform == kAws);
    EXPECT_EQ(agent.azure.has_value(), c.azure_calls > 0);
    ASSERT_TRUE(result.workload_assessment.has_value());
    EXPECT_EQ(result.workload_assessment->host.has_value(), c.host_present);
    EXPECT_EQ(result.workload_assessment->aws, agent.aws);
    EXPECT_EQ(result.workload_assessment->azure, agent.azure);
    EXPECT_TRUE(agent.k8s.is_null());
    EXPECT_TRUE(result.workload_assessment->k8s.is_null());
    if (agent.aws) {
      EXPECT_FALSE(agent.aws->ecs.has_value());
      EXPECT_FALSE(agent.aws->lambda.has_value());
    }
  }
}

TEST(PlatformGathering, FailingSourceBacksOffSilentlyAndSuccessIsCached) {
  LogCapture logs;
  World world(CloudPlatform::Aws);
  world.aws->ec2.answer =
      answers(core::Result<AwsEc2Metadata>(core::fail("Failed to get AWS EC2 assessment: boom")));
  const AssessmentSettings settings;

  EXPECT_FALSE(world.gather(settings).agent_assessment.aws.has_value());
  EXPECT_TRUE(logs.contains(Level::Error, "kestro_assessment",
                            "Unable to get AWS EC2 assessment: Failed to get AWS EC2 assessment: "
                            "boom"));
  EXPECT_TRUE(logs.contains(Level::Info, "kestro_assessment::gather", "Getting AWS EC2 metadata."));

  logs.clear();
  world.clock->advance(500ms);
  EXPECT_FALSE(world.gather(settings).agent_assessment.aws.has_value());
  EXPECT_EQ(world.aws->ec2.calls, 1);
  EXPECT_TRUE(non_debug(logs).empty());

  world.clock->advance(500ms);
  world.gather(settings);
  EXPECT_EQ(world.aws->ec2.calls, 2);
  // The second consecutive failure holds the source back for 2 s.
  world.clock->advance(1999ms);
  world.gather(settings);
  EXPECT_EQ(world.aws->ec2.calls, 2);
  world.clock->advance(1ms);

  world.aws->ec2.answer = answers(core::Result<AwsEc2Metadata>(AwsEc2Metadata{"doc", "sig"}));
  const auto found = world.gather(settings);
  EXPECT_EQ(world.aws->ec2.calls, 3);
  ASSERT_TRUE(found.agent_assessment.aws.has_value());
  EXPECT_EQ(found.agent_assessment.aws->ec2, (AwsEc2Metadata{"doc", "sig"}));
  world.clock->advance(3600s);
  EXPECT_EQ(world.gather(settings).agent_assessment.aws, found.agent_assessment.aws);
  EXPECT_EQ(world.aws->ec2.calls, 3);
}

TEST(PlatformGathering, NoLockIsHeldWhileASourceIsAsked) {
  World world(CloudPlatform::Azure);
  AssessmentGatherer* gatherer = nullptr;
  world.azure->document.answer = [&]() -> asio::awaitable<core::Result<AzureAttestationMetadata>> {
    // Writers of the step's own slot and back-off record get through during the fetch.
    co_await world.cache.set_azure(kAzureDocument);
    co_await gatherer->azure_backoff.record_attempt(true);
    co_await gatherer->detection().platform();
    co_return kAzureDocument;
  };
  auto made = run(world.holder.get(DeploymentModel::Vm));
  gatherer = made.get();
  auto step = run(gather_azure_metadata(*gatherer, world.cache));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*step, kAzureDocument);
}

TEST(PlatformGathering, PlatformTestComesBeforeTheCacheButKerberosHasNone) {
  World world(CloudPlatform::Azure);
  run(world.cache.set_ec2(AwsEc2Metadata{"cached", "sig"}));
  const auto cached_kerberos = kerberos_expiring_at(world.unix_now() + 3600);
  ASSERT_TRUE(run(world.cache.set_kerberos(cached_kerberos)).has_value());

  AssessmentSettings settings;
  settings.kerberos_attestation_enabled = true;
  settings.agent_controller_url = *net::Url::parse("https://controller.example:8443/");
  const auto result = world.gather(settings);
  EXPECT_FALSE(result.agent_assessment.aws.has_value());
  EXPECT_EQ(result.agent_assessment.kestro_cusp.kerberos, cached_kerberos);
  EXPECT_EQ(world.kerberos.calls, 0);
}

TEST(PlatformGathering, KerberosDocumentIsReusedUntilItExpires) {
  LogCapture logs;
  World world;
  const auto document = kerberos_expiring_at(world.unix_now() + 10);
  world.kerberos.answer = answers(core::Result<KerberosAssessment>(document));
  AssessmentSettings settings;
  settings.kerberos_attestation_enabled = true;
  settings.agent_controller_url = *net::Url::parse("https://controller.example:8443/");

  EXPECT_EQ(world.gather(settings).agent_assessment.kestro_cusp.kerberos, document);
  EXPECT_TRUE(logs.contains(Level::Info, "kestro_assessment::gather",
                            "Getting Kestro Kerberos assessment."));
  ASSERT_EQ(world.kerberos_urls.size(), 1u);
  EXPECT_EQ(world.kerberos_urls[0], "https://controller.example:8443/");
  world.clock->advance(10s);
  world.gather(settings);
  EXPECT_EQ(world.kerberos.calls, 1);
  world.clock->advance(1s);
  world.gather(settings);
  EXPECT_EQ(world.kerberos.calls, 2);
}

TEST(PlatformGathering, KerberosFailuresAndSkips) {
  LogCapture logs;
  World world;
  AssessmentSettings settings;
  settings.kerberos_attestation_enabled = true;

  // No Agent Controller URL: no step, no log.
  world.gather(settings);
  EXPECT_EQ(world.kerberos.calls, 0);
  EXPECT_TRUE(non_debug(logs).empty());

  settings.agent_controller_url = *net::Url::parse("https://controller.example/");
  world.kerberos.answer = answers(core::Result<KerberosAssessment>(
      KerberosAssessment{core::base64_encode(R"({"no":"expiry"})"), "sig"}));
  const auto unreadable = world.gather(settings);
  EXPECT_TRUE(unreadable.agent_assessment.kestro_cusp.kerberos.has_value());
  EXPECT_TRUE(logs.contains(
      Level::Error, "kestro_assessment::gather",
      "Failed to write Kerberos attestation data to cache: Retrieving expiration from Kerberos "
      "attestation document failed, skipping attestation-document caching: No field 'expiresAt' "
      "in decoded JSON"));

  world.kerberos.answer =
      answers(core::Result<KerberosAssessment>(core::fail("Negotiate exchange failed")));
  world.gather(settings);
  EXPECT_TRUE(logs.contains(Level::Error, "kestro_assessment",
                            "Unable to gather Kerberos attested document: Negotiate exchange "
                            "failed"));
  EXPECT_EQ(world.kerberos.calls, 2);
}

TEST(PlatformGathering, AzureFailureIsLoggedAndLeftAbsent) {
  LogCapture logs;
  World world(CloudPlatform::Azure);
  world.azure->document.answer =
      answers(core::Result<AzureAttestationMetadata>(core::fail("attested document unreadable")));
  AssessmentSettings settings;
  settings.agent_proxy_deployment_model = DeploymentModel::Kubernetes;
  EXPECT_FALSE(world.gather(settings).agent_assessment.azure.has_value());
  EXPECT_TRUE(logs.contains(Level::Error, "kestro_assessment",
                            "Unable to get Azure attested document: attested document unreadable"));
}

TEST(PlatformGathering, IdentityTokenNeedsAClientIdAndFillsOnlyItsKind) {
  const auto client_id =
      *types::parse_client_id("kestro:prod:acme:identity:gitlab_idtoken:" +
                              std::string("0d3a5c1e-7a6f-4a57-9f7e-2a1c3b4d5e6f"));
  using enum PlatformIdentityKind;
  for (const auto kind : {Gcp, GitHub, GitLab, Terraform, Oidc}) {
    World world;
    AssessmentSettings settings;
    settings.client_id = client_id;
    settings.identity_token = PlatformIdentityToken{kind, "token-text"};
    const auto agent = world.gather(settings).agent_assessment;
    const std::map<std::string_view, const std::optional<OidcTokenWorkloadAssessment>*> keys = {
        {"gcp", &agent.gcp},
        {"github", &agent.github},
        {"gitlab", &agent.gitlab},
        {"terraform", &agent.terraform},
        {"oidc", &agent.oidc}};
    for (const auto& [key, value] : keys) {
      if (key == assessment_key(kind)) {
        EXPECT_EQ(**value, OidcTokenWorkloadAssessment{"token-text"}) << key;
      } else {
        EXPECT_FALSE(value->has_value()) << key;
      }
    }
  }

  World world;
  AssessmentSettings settings;
  settings.identity_token = PlatformIdentityToken{GitLab, "token-text"};
  const auto agent = world.gather(settings).agent_assessment;
  EXPECT_FALSE(agent.gitlab || agent.github || agent.gcp || agent.terraform || agent.oidc);
}

TEST(AssessmentAssembly, EnvironmentAndResourceSetAndTheRedactedDebugLine) {
  LogCapture logs;
  World world;
  AssessmentSettings settings;
  settings.resource_set_id = "from-settings";
  settings.client_id = *types::parse_client_id(
      "kestro:prod:acme:identity:github_idtoken:0d3a5c1e-7a6f-4a57-9f7e-2a1c3b4d5e6f");
  settings.identity_token =
      PlatformIdentityToken{PlatformIdentityKind::GitHub, "SENTINEL-ID-TOKEN"};
  settings.kerberos_attestation_enabled = true;
  settings.agent_controller_url = *net::Url::parse("https://controller.example/");
  world.kerberos.answer = answers(core::Result<KerberosAssessment>(
      kerberos_expiring_at(world.unix_now() + 60, "SENTINEL-KRB-SIG")));
  const SnapshotEnvironment environment({{"KESTRO_RESOURCE_SET_ID", "from-env"},
                                         {"K8S_POD_NAME", "pod-1"},
                                         {"client_workload_id", "lower-case name"},
                                         {"CLIENT_WORKLOAD_ID", "\xFF not utf-8"},
                                         {"UNLISTED", "x"}});
  const auto result = world.gather(settings, environment);

  EXPECT_EQ(result.agent_assessment.os.environment,
            (StringMap{{"K8S_POD_NAME", "pod-1"}, {"KESTRO_RESOURCE_SET_ID", "from-settings"}}));

  std::vector<CapturedRecord> debug_lines;
  for (const auto& record : logs.records_for("kestro_assessment")) {
    if (record.level == Level::Debug && record.target == "kestro_assessment") {
      debug_lines.push_back(record);
    }
  }
  ASSERT_EQ(debug_lines.size(), 1u);
  const std::string& line = debug_lines[0].message;
  EXPECT_EQ(line.rfind(R"(assessment: {"workload_assessment":{"aws":null,)", 0), 0u) << line;
  EXPECT_EQ(line.find("SENTINEL"), std::string::npos) << line;
  EXPECT_EQ(line.find(result.agent_assessment.kestro_cusp.kerberos->document), std::string::npos);
  // The document itself keeps the values.
  EXPECT_NE(result.agent_assessment_json().find("SENTINEL-ID-TOKEN"), std::string::npos);
  EXPECT_NE(result.agent_assessment_json().find("SENTINEL-KRB-SIG"), std::string::npos);
}

TEST(AssessmentAssembly, ConcurrentFirstGatheringsShareOneGatherer) {
  World world(CloudPlatform::Aws);
  asio::io_context io;
  // Two gatherings start together; detection (inside the first's creation) suspends in between.
  std::vector<std::future<Assessments>> results;
  std::vector<std::future<std::shared_ptr<AssessmentGatherer>>> gatherers;
  for (int i = 0; i < 2; ++i) {
    gatherers.push_back(asio::co_spawn(io, world.holder.get(std::nullopt), asio::use_future));
  }
  // The gatherings take these by reference and run only in io.run(): they must outlive it.
  const std::array<GatheringContext, 2> contexts{world.context(), world.context()};
  const AssessmentSettings settings;
  const core::FixedEnvironment environment;
  for (int i = 0; i < 2; ++i) {
    results.push_back(
        asio::co_spawn(io, gather_assessments(contexts[i], settings, environment, std::nullopt),
                       asio::use_future));
  }
  io.run();
  EXPECT_EQ(world.gatherers_made, 1);
  EXPECT_EQ(gatherers[0].get(), gatherers[1].get());
  for (auto& result : results) {
    EXPECT_TRUE(result.get().agent_assessment.aws.has_value());
  }
  // Both may miss the cache and ask the source; neither waits for the other's answer.
  EXPECT_GE(world.aws->ec2.calls, 1);
}

// A warm gathering is a plain call: once the waiting one has filled the slots, it gives the same
// record, asks no source and logs only the record's debug line.
TEST(WarmGathering, GivesWhatTheWaitingGatheringGives) {
  using enum DeploymentModel;
  struct Case {
    const char* name;
    std::optional<CloudPlatform> platform;
    std::optional<DeploymentModel> model;
    bool kerberos = false;
    bool ec2_fails = false;
    // The kept STS parameters are part of the record.
    bool sts = false;
  };
  const Case cases[] = {
      {"no platform", std::nullopt, std::nullopt},
      {"no platform, vm: cached host facts", std::nullopt, Vm},
      {"AWS vm: ec2, sts and host", CloudPlatform::Aws, Vm, false, false, true},
      {"AWS container: sts", CloudPlatform::Aws, EcsFargate, false, false, true},
      {"Azure kubernetes", CloudPlatform::Azure, Kubernetes},
      {"Kerberos", std::nullopt, std::nullopt, true},
      {"a failed source held back", CloudPlatform::Aws, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world(c.platform);
    if (c.ec2_fails) {
      world.aws->ec2.answer = answers(core::Result<AwsEc2Metadata>(core::fail("boom")));
    }
    AssessmentSettings settings;
    settings.agent_proxy_deployment_model = c.model;
    settings.aws_region = "us-east-1";
    if (c.kerberos) {
      settings.kerberos_attestation_enabled = true;
      settings.agent_controller_url = *net::Url::parse("https://controller.example/");
      world.kerberos.answer =
          answers(core::Result<KerberosAssessment>(kerberos_expiring_at(world.unix_now() + 3600)));
    }
    const StsGetCallerIdentityRequestParameters sts{{{"Authorization", "sig"}}, "us-east-1"};
    run(world.cache.set_sts(sts));
    // Before the first gathering there is no gatherer, and detection has not run.
    EXPECT_EQ(try_gather_assessments(world.context(), settings, kAwsKeys, std::nullopt),
              std::nullopt);

    const Assessments cold = world.gather(settings, kAwsKeys);
    const auto& aws = cold.agent_assessment.aws;
    EXPECT_EQ(aws && aws->sts_get_caller_identity == sts, c.sts);
    const int source_calls =
        world.aws->ec2.calls + world.azure->document.calls + world.kerberos.calls;
    world.clock->advance(500ms);
    const LogCapture logs;
    const auto warm = try_gather_assessments(world.context(), settings, kAwsKeys, std::nullopt);

    ASSERT_TRUE(warm.has_value());
    EXPECT_EQ(*warm, cold);
    EXPECT_EQ(world.aws->ec2.calls + world.azure->document.calls + world.kerberos.calls,
              source_calls);
    EXPECT_TRUE(non_debug(logs).empty());
    EXPECT_EQ(logs.records_for("kestro_assessment").size(), 1u);
    // The waiting gathering takes the same way now.
    EXPECT_EQ(world.gather(settings, kAwsKeys), cold);
  }
}

// Whatever the waiting gathering would wait for makes the plain call give none, with nothing
// logged and nothing asked; the waiting gathering then does the work.
TEST(WarmGathering, GivesNoneWhenSomethingIsDue) {
  struct Case {
    const char* name;
    std::optional<CloudPlatform> platform;
    std::optional<DeploymentModel> model;
    bool process_ids;
    std::chrono::seconds later;
  };
  const Case cases[] = {
      {"ec2 entry expired", CloudPlatform::Aws, std::nullopt, false, 3601s},
      {"Azure entry expired", CloudPlatform::Azure, DeploymentModel::Kubernetes, false, 3601s},
      {"detection due again", std::nullopt, std::nullopt, false, 61s},
      {"the client's process is looked up", std::nullopt, DeploymentModel::Vm, true, 0s},
  };
  const asio::ip::tcp::endpoint client(asio::ip::make_address("127.0.0.1"), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world(c.platform);
    AssessmentSettings settings;
    settings.agent_proxy_deployment_model = c.model;
    settings.process_id_enabled = c.process_ids;
    world.gather(settings);
    const int source_calls = world.aws->ec2.calls + world.azure->document.calls;
    world.clock->advance(c.later);

    const LogCapture logs;
    EXPECT_EQ(try_gather_assessments(world.context(), settings, core::FixedEnvironment(), client),
              std::nullopt);
    EXPECT_TRUE(logs.records().empty());
    EXPECT_EQ(world.aws->ec2.calls + world.azure->document.calls, source_calls);
    if (c.platform) {
      // The waiting gathering asks the source again, and the plain call answers after it.
      world.gather(settings);
      EXPECT_EQ(world.aws->ec2.calls + world.azure->document.calls, source_calls + 1);
      EXPECT_TRUE(try_gather_assessments(world.context(), settings, core::FixedEnvironment(),
                                         std::nullopt));
    }
  }
}

}  // namespace
}  // namespace kestro::assessment
