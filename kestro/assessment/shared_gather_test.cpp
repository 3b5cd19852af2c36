// A warm thread's shared record is handed out again only while nothing it was made from moved:
// after every kind of change it must be what a fresh plain gathering gives.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "kestro/assessment/lib.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/assessment/host/host_mocks.hpp"
#include "kestro/testing/log_capture.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using types::DeploymentModel;

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

class FakeAws final : public aws::AwsAssessmentGathering {
 public:
  asio::awaitable<core::Result<AwsEc2Metadata>> fetch_aws_ec2_metadata() const override {
    ++calls;
    if (fails) co_return core::fail("boom");
    co_return AwsEc2Metadata{"doc", "ec2-sig"};
  }
  asio::awaitable<core::Result<AwsEcsMetadata>> fetch_aws_ecs_metadata(std::string) const override {
    co_return core::fail("unexpected");
  }
  mutable int calls = 0;
  bool fails = false;
};

class FakeAzure final : public azure::AzureAssessmentGathering {
 public:
  asio::awaitable<core::Result<AzureAttestationMetadata>> fetch_azure_metadata() const override {
    co_return core::fail("not on Azure");
  }
};

class NoMetadata final : public kestro::aws::MetadataReading {
 public:
  asio::awaitable<core::Result<std::string>> get_metadata_text(net::HttpRequest,
                                                               std::chrono::milliseconds) override {
    co_return core::fail("no metadata service in tests");
  }
};

// One process's worth of gathering state over fakes and a manual clock; gatherings read the live
// process environment, the only one whose record is kept.
struct World {
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<FakeAws> aws = std::make_shared<FakeAws>();
  std::optional<CloudPlatform> platform;
  AssessmentCache cache{clock};
  std::shared_ptr<host::MockHostAssessmentGathering> host = host::fixed_host_assessment_gathering();
  AssessmentGathererHolder holder{
      [this](std::optional<DeploymentModel> model) { return make(model); }};

  asio::awaitable<std::shared_ptr<AssessmentGatherer>> make(std::optional<DeploymentModel> model) {
    PlatformDetectionState::Options options;
    options.clock = clock;
    const auto on = platform;
    options.aws_probe = [on](std::string) -> asio::awaitable<bool> {
      co_return on == CloudPlatform::Aws;
    };
    options.azure_probe = [](std::string) -> asio::awaitable<bool> { co_return false; };
    auto detection = std::make_unique<PlatformDetectionState>(model, std::move(options));
    co_await detect_platform(*detection);
    AssessmentGatherer::Sources sources;
    sources.aws = aws;
    sources.azure = std::make_shared<FakeAzure>();
    sources.metadata_reader = std::make_shared<NoMetadata>();
    co_return std::make_shared<AssessmentGatherer>(std::move(sources), std::move(detection));
  }

  GatheringContext context() { return GatheringContext{&holder, cache, host}; }
  void gather(const AssessmentSettings& settings) {
    run(gather_assessments(context(), settings, core::process_environment(), std::nullopt));
  }
};

struct Change {
  const char* name;
  std::optional<CloudPlatform> platform;
  std::optional<DeploymentModel> model;
  bool ec2_fails;
  std::optional<asio::ip::tcp::endpoint> client;
  // Made between the first shared gathering and the second.
  std::function<void(World&, std::shared_ptr<AssessmentSettings>&)> change;
};

TEST(SharedGathering, FollowsEveryChangeOfWhatTheRecordIsMadeFrom) {
  const asio::ip::tcp::endpoint client(asio::ip::make_address("127.0.0.1"), 1);
  const Change changes[] = {
      {"nothing", CloudPlatform::Aws, std::nullopt, false, std::nullopt, [](World&, auto&) {}},
      {"a listed variable set", std::nullopt, std::nullopt, false, std::nullopt,
       [](World&, auto&) { ::setenv("CLIENT_WORKLOAD_ID", "workload-b", 1); }},
      {"a listed variable removed", std::nullopt, std::nullopt, false, std::nullopt,
       [](World&, auto&) { ::unsetenv("CLIENT_WORKLOAD_ID"); }},
      {"an entry written", CloudPlatform::Aws, DeploymentModel::Vm, false, std::nullopt,
       [](World& world, auto&) {
         run(world.cache.set_sts(
             StsGetCallerIdentityRequestParameters{{{"Authorization", "b"}}, "us-east-1"}));
       }},
      {"an entry expired", CloudPlatform::Aws, std::nullopt, false, std::nullopt,
       [](World& world, auto&) { world.clock->advance(3601s); }},
      {"an entry expiring exactly now", CloudPlatform::Aws, std::nullopt, false, std::nullopt,
       [](World& world, auto&) { world.clock->advance(3600s); }},
      {"the detection run due again", std::nullopt, std::nullopt, false, std::nullopt,
       [](World& world, auto&) { world.clock->advance(61s); }},
      {"the detection run again", std::nullopt, std::nullopt, false, std::nullopt,
       [](World& world, auto& settings) {
         world.clock->advance(61s);
         world.gather(*settings);
       }},
      {"other settings", std::nullopt, std::nullopt, false, std::nullopt,
       [](World&, auto& settings) {
         settings = std::make_shared<AssessmentSettings>(*settings);
         settings->resource_set_id = "set-b";
       }},
      {"a back-off over", CloudPlatform::Aws, std::nullopt, true, std::nullopt,
       [](World& world, auto&) { world.clock->advance(2s); }},
      // The same settings record, so that only the client's address tells the calls apart.
      {"the client's process to look up", std::nullopt, DeploymentModel::Vm, false, client,
       [](World&, auto& settings) { settings->process_id_enabled = true; }},
  };
  ::setenv("CLIENT_WORKLOAD_ID", "workload-a", 1);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    World world;
    world.platform = c.platform;
    world.aws->fails = c.ec2_fails;
    auto settings = std::make_shared<AssessmentSettings>();
    settings->agent_proxy_deployment_model = c.model;
    settings->resource_set_id = "set-a";
    run(world.cache.set_sts(
        StsGetCallerIdentityRequestParameters{{{"Authorization", "a"}}, "us-east-1"}));
    world.gather(*settings);
    const auto first = try_gather_shared_assessments(world.context(), settings,
                                                     core::process_environment(), std::nullopt);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, *try_gather_assessments(world.context(), *settings,
                                              core::process_environment(), std::nullopt));

    c.change(world, settings);
    const int calls = world.aws->calls;
    const testing::LogCapture logs;
    const auto second = try_gather_shared_assessments(world.context(), settings,
                                                      core::process_environment(), c.client);
    const auto fresh =
        try_gather_assessments(world.context(), *settings, core::process_environment(), c.client);
    EXPECT_EQ(second != nullptr, fresh.has_value());
    if (second && fresh) {
      EXPECT_EQ(*second, *fresh);
    }
    // Each gathering logs its record, a record handed out again too.
    EXPECT_EQ(logs.records_for("kestro_assessment").size(), (second ? 1u : 0u) + (fresh ? 1u : 0u));
    EXPECT_EQ(world.aws->calls, calls);
  }
  ::unsetenv("CLIENT_WORKLOAD_ID");
}

// Another environment has no change signal: it is read on every call, never kept.
TEST(SharedGathering, ReadsAnotherEnvironmentEveryTime) {
  World world;
  const auto settings = std::make_shared<AssessmentSettings>();
  world.gather(*settings);
  const auto a = try_gather_shared_assessments(
      world.context(), settings, core::FixedEnvironment({"CLIENT_WORKLOAD_ID=a"}), std::nullopt);
  const auto b = try_gather_shared_assessments(
      world.context(), settings, core::FixedEnvironment({"CLIENT_WORKLOAD_ID=b"}), std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->agent_assessment.os.environment.at("CLIENT_WORKLOAD_ID"), "a");
  EXPECT_EQ(b->agent_assessment.os.environment.at("CLIENT_WORKLOAD_ID"), "b");
}

// A marked record is known by its address; any other record, equal or not, by its value.
TEST(SharedGathering, MarkedRecordsKeepTheirOwnTextsAndKeys) {
  auto record = [](const char* workload) {
    auto made = std::make_shared<Assessments>();
    made->agent_assessment.os.environment["CLIENT_WORKLOAD_ID"] = workload;
    return std::shared_ptr<const Assessments>(std::move(made));
  };
  const auto a = record("a");
  const auto b = record("b");
  const auto a_again = record("a");
  mark_shared_record(a);
  for (const auto& asked : {a, b, a, a_again, b, a}) {
    SCOPED_TRACE(asked->agent_assessment_json());
    EXPECT_EQ(assessment_texts(*asked)->agent_assessment_json, asked->agent_assessment_json());
    const SharedAssessments shared(*asked);
    EXPECT_EQ(*shared, *asked);
    EXPECT_EQ(shared.hash(), SharedAssessments(Assessments(*asked)).hash());
  }
}

}  // namespace
}  // namespace kestro::assessment
