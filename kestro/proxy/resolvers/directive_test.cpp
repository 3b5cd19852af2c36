#include "kestro/proxy/resolvers/directive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"

namespace kestro::proxy::resolvers {
namespace {

using core::log::Level;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using kestro::testing::run;
using testing::Answer;
using testing::debug_string;
using testing::directive_for;
using testing::json;
using testing::policy_answer;
using testing::policy_text_answer;
using testing::request_for;

constexpr std::string_view kTarget = "kestro_proxy::resolvers";
constexpr std::string_view kCacheTarget = "kestro_proxy::cache::directive_cache";
constexpr std::string_view kHost = "api.example.com";

directive::AgentProxyDirective parsed(const json& document) {
  auto directive = directive::AgentProxyDirective::from_json_value(document);
  EXPECT_TRUE(directive) << directive.error().message();
  return directive ? *directive : directive::AgentProxyDirective{};
}

std::size_t count_starting_with(const std::vector<CapturedRecord>& records,
                                std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
    return r.message.starts_with(prefix);
  }));
}

class DirectiveResolution : public testing::ControlPlaneTest {
 protected:
  DirectiveResult check(const directive::DirectiveRequest& request,
                        const cache::DirectiveCacheHandle& cache) {
    const auto resolver_services = services();
    return run(check_directive_host(request, client_, cache, resolver_services));
  }
};

TEST_F(DirectiveResolution, FirstRequestFetchesTheThreeTextsAndCachesForTheAnnouncedLifetime) {
  fake_.answer_always("GetPolicy", policy_answer(directive_for(kHost), "90"));
  const auto cache = enabled_cache();
  const auto request = request_for(std::string(kHost), "10.0.0.5", 50000);

  auto first = check(request, cache);

  ASSERT_TRUE(first) << debug_string(first.error());
  EXPECT_EQ(*first, parsed(directive_for(kHost)));
  ASSERT_EQ(fake_.calls("GetPolicy").size(), 1u);
  const auto sent = policy_request(0);
  // The request with its source port; the workload document, then the agent document.
  EXPECT_EQ(sent.client_request(),
            R"({"network":{"proxyPort":8000,"sourceIP":"10.0.0.5","sourcePort":50000,)"
            R"("targetHost":"api.example.com","targetPort":443,"transportProtocol":"TCP"},)"
            R"("version":"1.0.0"})");
  const auto assessments = testing::sample_assessments(std::string(kToken));
  EXPECT_EQ(sent.workload_assessment(), assessments.workload_assessment_json());
  EXPECT_EQ(sent.agent_assessment(), assessments.agent_assessment_json());
  const std::vector<boost::asio::ip::tcp::endpoint> asked{
      {boost::asio::ip::make_address("10.0.0.5"), 50000}};
  EXPECT_EQ(gathering_.asked(), asked);
  EXPECT_EQ(cache->cache->len(), 1u);

  // Another connection of the same client: only its source port differs.
  auto second = check(request_for(std::string(kHost), "10.0.0.5", 50001), cache);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(fake_.calls("GetPolicy").size(), 1u);

  // One second before the expiry the entry still answers; at the expiry it no longer does.
  clock_->advance(std::chrono::seconds(89));
  ASSERT_TRUE(check(request, cache));
  EXPECT_EQ(fake_.calls("GetPolicy").size(), 1u);
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(check(request, cache));
  EXPECT_EQ(fake_.calls("GetPolicy").size(), 2u);

  // Another client address never shares the entry.
  ASSERT_TRUE(check(request_for(std::string(kHost), "10.0.0.6", 50000), cache));
  EXPECT_EQ(fake_.calls("GetPolicy").size(), 3u);
  EXPECT_EQ(cache->cache->len(), 2u);
}

// No lock is held across the fetch: two requests that miss on one key while neither answer has
// arrived both ask the control plane, and the cache ends with one entry.
TEST_F(DirectiveResolution, ConcurrentMissesOnOneKeyBothFetch) {
  fake_.answer_always("GetPolicy", policy_answer(directive_for(kHost), "90"));
  const auto cache = enabled_cache();
  const auto resolver_services = services();
  const auto first_request = request_for(std::string(kHost), "10.0.0.5", 50000);
  const auto second_request = request_for(std::string(kHost), "10.0.0.5", 50001);
  using namespace boost::asio::experimental::awaitable_operators;
  auto [first, second] =
      run(check_directive_host(first_request, client_, cache, resolver_services) &&
          check_directive_host(second_request, client_, cache, resolver_services));

  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(fake_.calls("GetPolicy").size(), 2u);
  EXPECT_EQ(cache->cache->len(), 1u);
}

TEST_F(DirectiveResolution, AMissLogsTheKeyTwiceAndAHitOnce) {
  fake_.answer_always("GetPolicy", policy_answer(directive_for(kHost), "90"));
  const auto cache = enabled_cache();
  const auto request = request_for(std::string(kHost), "10.0.0.5", 50000);
  const auto assessments = testing::sample_assessments(std::string(kToken));
  const std::string assessment_line =
      "Assessment is: " + assessment::redacted_log_form(assessments);
  const std::string hashed_line =
      "Hashed " +
      directive::directive_request_to_json(directive::directive_cache_request(request)) + ":" +
      assessment::redacted_log_form(assessments) + " using SHA256 => " +
      cache::directive_cache_key(request, assessments);
  const CapturedRecord assessed{Level::Debug, std::string(kTarget), assessment_line};
  const CapturedRecord hashed{Level::Debug, std::string(kCacheTarget), hashed_line};
  const CapturedRecord getting{Level::Debug, std::string(kTarget), "Getting directive."};

  {
    const LogCapture logs;
    ASSERT_TRUE(check(request, cache));
    EXPECT_EQ(logs.records_for("kestro_proxy"),
              (std::vector<CapturedRecord>{assessed, hashed, getting, hashed}));
  }
  const LogCapture logs;
  ASSERT_TRUE(check(request, cache));
  EXPECT_EQ(logs.records_for("kestro_proxy"), (std::vector<CapturedRecord>{assessed, hashed}));
}

TEST_F(DirectiveResolution, AnswersThatAreNotCachedReachTheControlPlaneEachTime) {
  struct Case {
    std::string name;
    std::optional<std::string> max_age;
    // Where the wall clock stands.
    std::optional<core::Clock::SystemTime> now;
    std::size_t entries_after;
    std::vector<CapturedRecord> errors;
  };
  const CapturedRecord malformed{
      Level::Error, std::string(kTarget),
      "Directive TTL from the backend is malformed. Skipping directive caching."};
  const std::vector<Case> cases = {
      {"no max-age", std::nullopt, std::nullopt, 0, {}},
      {"max-age that is no number", "soon", std::nullopt, 0, {}},
      // Stored, but its expiry is its insertion time, so it is never returned.
      {"lifetime 0", "0", std::nullopt, 1, {}},
      {"expiry past the clock's range",
       "3600",
       core::Clock::SystemTime::max() - std::chrono::seconds(10),
       0,
       {malformed, malformed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.answer("GetPolicy", policy_answer(directive_for(kHost), c.max_age));
    fake_.answer("GetPolicy", policy_answer(directive_for(kHost), c.max_age));
    if (c.now) clock_->set_system(*c.now);
    const auto cache = enabled_cache();
    const auto before = fake_.calls("GetPolicy").size();
    const LogCapture logs;

    for (int i = 0; i < 2; ++i) {
      auto result = check(request_for(std::string(kHost), "10.0.0.5", 50000), cache);
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, parsed(directive_for(kHost)));
    }

    EXPECT_EQ(fake_.calls("GetPolicy").size(), before + 2);
    EXPECT_EQ(cache->cache->len(), c.entries_after);
    std::vector<CapturedRecord> errors;
    for (const auto& record : logs.records_for("kestro_proxy")) {
      if (record.level == Level::Error) errors.push_back(record);
    }
    EXPECT_EQ(errors, c.errors);
  }
}

TEST_F(DirectiveResolution, TheDisabledCacheAsksTheControlPlaneEveryTimeAndStillLogsTheKey) {
  fake_.answer_always("GetPolicy", policy_answer(directive_for(kHost), "90"));
  const auto cache = cache::new_directive_cache(true);
  const LogCapture logs;

  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(check(request_for(std::string(kHost), "10.0.0.5", 1), cache));

  EXPECT_EQ(fake_.calls("GetPolicy").size(), 3u);
  EXPECT_EQ(count_starting_with(logs.records_for(kCacheTarget), "Hashed "), 6u);
}

TEST_F(DirectiveResolution, FailedFetchesAreReturnedAndNothingIsCached) {
  struct Case {
    std::string name;
    Answer answer;
    ResolverError::Kind kind;
    std::string message;
  };
  const std::string not_a_directive = R"({"version":"1.0.0"})";
  auto reader_error = directive::parse_directive_json(not_a_directive);
  ASSERT_FALSE(reader_error);
  const std::vector<Case> cases = {
      {"policy that is no directive", policy_text_answer(not_a_directive, "90"),
       ResolverError::Kind::CannotParseDirective, reader_error.error().message()},
      {"call that fails", Answer::failure(grpc::StatusCode::UNAVAILABLE, "down for maintenance"),
       ResolverError::Kind::CannotGetDirective,
       "Kestro: Internal error occurred. gRPC status status: Unavailable, message: \"down for "
       "maintenance\", details: [], metadata: {}."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cache = enabled_cache();
    const auto before = fake_.calls("GetPolicy").size();
    const auto request = request_for(std::string(kHost), "10.0.0.5", 50000);
    fake_.answer("GetPolicy", c.answer);
    const LogCapture logs;

    auto result = check(request, cache);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(cache->cache->is_empty());
    // The control-plane client logs the failed call; the resolution adds nothing.
    for (const auto& record : logs.records_for(kTarget)) EXPECT_EQ(record.level, Level::Debug);

    // The next request asks again.
    fake_.answer("GetPolicy", policy_answer(directive_for(kHost), "90"));
    ASSERT_TRUE(check(request, cache));
    EXPECT_EQ(fake_.calls("GetPolicy").size(), before + 2);
  }
}

TEST_F(DirectiveResolution, TheTargetHostIsCheckedAfterResolution) {
  struct Case {
    std::string name;
    json directive;
    std::string requested;
    std::optional<ResolverError> error;
  };
  const std::vector<Case> cases = {
      {"same host", directive_for("api.example.com"), "api.example.com", std::nullopt},
      {"no service endpoint", kestro::testing::directive::base_directive(nullptr),
       "api.example.com", std::nullopt},
      // Host names are case-insensitive.
      {"letter case differs", directive_for("API.example.com"), "api.example.com", std::nullopt},
      {"another host", directive_for("other.example.com"), "api.example.com",
       ResolverError::directive_host_mismatch("Directive host 'other.example.com' does not match "
                                              "the original host 'api.example.com'")},
      // The name rule comes first, even when the hosts are equal.
      {"invalid host name", directive_for("bad_host.example.com"), "bad_host.example.com",
       ResolverError::cannot_parse_directive("Invalid hostname bad_host.example.com")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.answer("GetPolicy", policy_answer(c.directive, "90"));
    const LogCapture logs;

    auto result = check(request_for(c.requested, "10.0.0.5", 50000), enabled_cache());

    if (!c.error) {
      ASSERT_TRUE(result) << debug_string(result.error());
      EXPECT_EQ(*result, parsed(c.directive));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.error);
    const bool logged = logs.contains(Level::Error, kTarget, c.error->message());
    EXPECT_EQ(logged, c.error->kind() == ResolverError::Kind::CannotParseDirective);
  }
}

TEST(ValidateDirectiveHostname, AcceptsAddressesAndHostNamesOnly) {
  struct Case {
    std::string host;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"api.example.com", true},
      {"API.Example.COM", true},
      {"localhost", true},
      {"a-b.c-d.e", true},
      {"10.0.0.5", true},
      {"::1", true},
      {"2001:db8::8a2e:370:7334", true},
      {"::ffff:192.0.2.1", true},
      {std::string(63, 'a') + ".example", true},
      {std::string(253, 'a').replace(63, 1, ".").replace(127, 1, ".").replace(191, 1, "."), true},
      {"[::1]", false},
      {"api.example.com:443", false},
      {"10.0.0.5:443", false},
      {"bad_host.example.com", false},
      {"a..b", false},
      {"-api.example.com", false},
      {"api-.example.com", false},
      {"api.example.com.", false},
      {".api.example.com", false},
      {"", false},
      {std::string(64, 'a') + ".example", false},
      {std::string(254, 'a').replace(63, 1, ".").replace(127, 1, ".").replace(191, 1, "."), false},
      {"fe80::1%eth0", false},
      {"api example.com", false},
      {std::string("10.0.0.5\0x", 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const LogCapture logs;
    auto result = validate_directive_hostname(parsed(directive_for(c.host)));
    EXPECT_EQ(result.has_value(), c.valid);
    if (c.valid) {
      EXPECT_TRUE(logs.records_for(kTarget).empty());
      continue;
    }
    EXPECT_EQ(result.error(), "Invalid hostname " + c.host);
    EXPECT_EQ(logs.records_for(kTarget),
              (std::vector<CapturedRecord>{
                  {Level::Error, std::string(kTarget), "Invalid hostname " + c.host}}));
  }
  EXPECT_TRUE(
      validate_directive_hostname(parsed(kestro::testing::directive::base_directive(nullptr))));
}

TEST(CheckDirectiveHostMatch, ComparesHostNamesInAnyCaseAndLogsNothing) {
  const LogCapture logs;
  const auto request = request_for("api.example.com", "10.0.0.5", 1);
  EXPECT_TRUE(check_directive_host_match(parsed(directive_for("api.example.com")), request));
  EXPECT_TRUE(check_directive_host_match(parsed(directive_for("Api.EXAMPLE.com")), request));
  EXPECT_TRUE(check_directive_host_match(
      parsed(kestro::testing::directive::base_directive(nullptr)), request));
  auto other = check_directive_host_match(parsed(directive_for("api.example.co")), request);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "Directive host 'api.example.co' does not match the original host 'api.example.com'");
  EXPECT_TRUE(logs.records_for(kTarget).empty());
}

TEST(CheckTenantPolicy, LogsWhatTheClientWorkloadLacks) {
  using kestro::testing::directive::with_client_workload;
  const std::string id(kestro::testing::directive::kDirectiveId);
  struct Case {
    std::string name;
    json directive;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"complete", directive_for(kHost), std::nullopt},
      {"no client workload",
       kestro::testing::directive::with_null_client_workload(directive_for(kHost)),
       "No Client Workload!"},
      {"no id", with_client_workload(directive_for(kHost), {{"name", "n"}}),
       "No Client Workload ID!"},
      {"no name", with_client_workload(directive_for(kHost), {{"id", "i"}}),
       "No Client Workload Name!"},
      {"neither", with_client_workload(directive_for(kHost), json::object()),
       "No Client Workload ID!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture logs;
    check_tenant_policy(parsed(c.directive));
    std::vector<CapturedRecord> expected;
    if (c.problem) {
      expected = {{Level::Error, std::string(kTarget),
                   "Failed to use tenant policy: " + *c.problem + " Context ID: " + id},
                  {Level::Debug, std::string(kTarget),
                   "Check the Agent Proxy and admin console configurations"}};
    }
    EXPECT_EQ(logs.records_for(kTarget), expected);
  }
}

TEST_F(DirectiveResolution, ADirectiveWithoutClientWorkloadIsUsedAndCached) {
  const json document = kestro::testing::directive::with_null_client_workload(directive_for(kHost));
  fake_.answer("GetPolicy", policy_answer(document, "90"));
  const auto cache = enabled_cache();
  const LogCapture logs;

  auto result = check(request_for(std::string(kHost), "10.0.0.5", 50000), cache);

  ASSERT_TRUE(result);
  EXPECT_EQ(*result, parsed(document));
  EXPECT_EQ(cache->cache->len(), 1u);
  EXPECT_TRUE(logs.contains(Level::Error, kTarget,
                            "Failed to use tenant policy: No Client Workload! Context ID: " +
                                std::string(kestro::testing::directive::kDirectiveId)));
}

TEST_F(DirectiveResolution, NoRecordAtAnyLevelCarriesTheAssessmentsSecrets) {
  fake_.answer("GetPolicy", policy_answer(directive_for(kHost), "90"));
  fake_.answer("GetPolicy", policy_answer(directive_for("other.example.com"), "90"));
  fake_.answer("GetPolicy", Answer::failure(grpc::StatusCode::UNAVAILABLE, "down"));
  fake_.answer("GetPolicy", policy_text_answer(R"({"id":1})", "90"));
  const auto cache = enabled_cache();
  const LogCapture logs;

  EXPECT_TRUE(check(request_for(std::string(kHost), "10.0.0.5", 1), cache));   // miss
  EXPECT_TRUE(check(request_for(std::string(kHost), "10.0.0.5", 2), cache));   // hit
  EXPECT_FALSE(check(request_for(std::string(kHost), "10.0.0.6", 1), cache));  // mismatch
  EXPECT_FALSE(check(request_for(std::string(kHost), "10.0.0.7", 1), cache));  // failure
  EXPECT_FALSE(check(request_for(std::string(kHost), "10.0.0.8", 1), cache));  // parse

  // The secret did travel: the control plane received it.
  EXPECT_NE(policy_request(0).agent_assessment().find(kToken), std::string::npos);
  const auto records = logs.records();
  EXPECT_FALSE(records.empty());
  for (const auto& record : records) {
    EXPECT_EQ(record.message.find(kToken), std::string::npos)
        << record.target << ": " << record.message;
  }
}

}  // namespace
}  // namespace kestro::proxy::resolvers
