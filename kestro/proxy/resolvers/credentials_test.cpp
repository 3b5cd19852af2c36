#include "kestro/proxy/resolvers/credentials.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/shared/base_context_support.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"

namespace kestro::proxy::resolvers {
namespace {

using core::log::Level;
using directive::AgentProxyDirectiveFiltersInject;
using directive::AgentProxyDirectiveFiltersInjectUsernamePassword;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using kestro::testing::run;
using testing::credentials_answer;
using testing::json;
using types::AgentProxyDirectiveFiltersInjectHTTP;
using types::BodyFilter;
using types::HeaderFilter;
using types::QueryParamFilter;
using Kind = AgentProxyDirectiveFiltersInject::Kind;
using Names = std::vector<std::string>;

constexpr std::string_view kTarget = "kestro_proxy::resolvers::credentials";
constexpr std::string_view kDirectiveId = "dir-1";
constexpr std::string_view kInjectError =
    "Kestro encountered an error when trying to inject HTTP credentials: ";

AgentProxyDirectiveFiltersInject http_inject(std::vector<HeaderFilter> headers,
                                             std::vector<QueryParamFilter> params = {},
                                             std::vector<BodyFilter> body = {}) {
  AgentProxyDirectiveFiltersInjectHTTP http;
  http.header_filters = std::move(headers);
  http.query_param_filters = std::move(params);
  http.body_filters = std::move(body);
  return {Kind::kHttp, std::move(http)};
}

AgentProxyDirectiveFiltersInject login_inject(std::optional<std::string> username,
                                              std::string password) {
  return {Kind::kPostgres, AgentProxyDirectiveFiltersInjectUsernamePassword{std::move(username),
                                                                            std::move(password)}};
}

types::SignatureKind aws_signature(std::string access, std::string secret, std::string session) {
  types::AwsSignature aws;
  aws.region = "us-east-1";
  aws.access_key_id = types::resolvable_from_string(std::move(access));
  aws.secret_access_key = types::resolvable_from_string(std::move(secret));
  aws.session_token = types::resolvable_from_string(std::move(session));
  return aws;
}

const AgentProxyDirectiveFiltersInjectHTTP& http_of(const InjectResult& result) {
  return std::get<AgentProxyDirectiveFiltersInjectHTTP>(result->record);
}

std::vector<std::string> header_values(const InjectResult& result) {
  std::vector<std::string> values;
  for (const auto& filter : http_of(result).header_filters) values.push_back(filter.field_value);
  return values;
}

controlplane::CollectedHttpDataList collected(std::string value) {
  return std::make_shared<const std::vector<types::CollectedHttpData>>(
      std::vector<types::CollectedHttpData>{
          {types::HttpRequestType::kHeader, types::HttpPath{{"x-tenant"}}, std::move(value)}});
}

class CredentialResolution : public testing::CredentialResolutionTest {
 protected:
  CredentialResolution() { mutable_directive(context_.directive).id = std::string(kDirectiveId); }

  InjectResult resolve(AgentProxyDirectiveFiltersInject inject,
                       controlplane::CollectedHttpDataList collected_data = nullptr) {
    return run(resolve_credentials(context_, request_, client_, cache_, std::move(collected_data),
                                   std::move(inject), services_));
  }

  kestro::CredentialsRequest credentials_request(std::size_t index) const {
    const auto calls = fake_.calls("GetCredentials");
    if (index >= calls.size()) {
      ADD_FAILURE() << "no GetCredentials call " << index;
      return {};
    }
    return calls[index].request_as<kestro::CredentialsRequest>();
  }
  // The names a call asked for, in the order sent.
  Names asked_names(std::size_t index) const {
    return json::parse(credentials_request(index).credentials_request())["credentials"]
        .get<Names>();
  }
  bool asked_with_collection(std::size_t index) const {
    return json::parse(credentials_request(index).credentials_request()).contains("collection");
  }
};

TEST_F(CredentialResolution, AColdResolutionAsksOnceAndLaterEqualRequestsHitTheCache) {
  fake_.answer("GetCredentials",
               credentials_answer(json::array({{{"name", "TOKEN"}, {"value", "t1"}},
                                               {{"name", "KEY"}, {"value", "k1"}},
                                               {{"name", "TOKEN"}, {"value", "t1"}}}),
                                  "300"));
  const auto data = collected("tenant-a");
  const auto inject = http_inject({{"Authorization", "Bearer $TOKEN"}, {"X-Other", "$KEY-$TOKEN"}});

  auto first = resolve(inject, data);

  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(header_values(first), (Names{"Bearer t1", "k1-t1"}));
  ASSERT_EQ(credential_calls(), 1u);
  const auto sent = credentials_request(0);
  const auto assessments = testing::sample_assessments(std::string(kToken));
  EXPECT_EQ(sent.client_request(), directive::directive_request_to_json(request_));
  EXPECT_EQ(sent.workload_assessment(), assessments.workload_assessment_json());
  EXPECT_EQ(sent.agent_assessment(), assessments.agent_assessment_json());
  EXPECT_EQ(sent.credentials_request(),
            controlplane::credentials_request_json(kDirectiveId, {"TOKEN", "KEY", "TOKEN"}, data));
  EXPECT_TRUE(asked_with_collection(0));
  const std::vector<boost::asio::ip::tcp::endpoint> asked{
      {boost::asio::ip::make_address("10.0.0.5"), 50000}};
  EXPECT_EQ(gathering_.asked(), asked);
  EXPECT_EQ(cache_.cache().map.len(), 1u);

  // The same request, and the same names in another order, find the entry.
  ASSERT_TRUE(resolve(inject, collected("tenant-a")));
  auto reordered = resolve(http_inject({{"X-Other", "$KEY-$TOKEN"}, {"A", "$TOKEN"}}), data);
  ASSERT_TRUE(reordered);
  EXPECT_EQ(header_values(reordered), (Names{"k1-t1", "t1"}));
  EXPECT_EQ(credential_calls(), 1u);

  // Other collected data is another entry; so is the time at or after the expiry.
  fake_.answer_always("GetCredentials",
                      credentials_answer(json::array({{{"name", "TOKEN"}, {"value", "t2"}},
                                                      {{"name", "KEY"}, {"value", "k2"}},
                                                      {{"name", "TOKEN"}, {"value", "t2"}}}),
                                         "300"));
  ASSERT_TRUE(resolve(inject, collected("tenant-b")));
  EXPECT_EQ(credential_calls(), 2u);
  clock_->advance(std::chrono::seconds(299));
  ASSERT_TRUE(resolve(inject, data));
  EXPECT_EQ(credential_calls(), 2u);
  clock_->advance(std::chrono::seconds(1));
  auto renewed = resolve(inject, data);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(header_values(renewed), (Names{"Bearer t2", "k2-t2"}));
  EXPECT_EQ(credential_calls(), 3u);
}

TEST_F(CredentialResolution, LoginKindsIgnoreCollectedDataAndNothingToResolveAsksNothing) {
  fake_.answer("GetCredentials",
               credentials_answer(json::array({{{"name", "U"}, {"value", "alice"}},
                                               {{"name", "P"}, {"value", "pw"}}}),
                                  "300"));
  auto first = resolve(login_inject("$U", "$P"), collected("tenant-a"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(std::get<AgentProxyDirectiveFiltersInjectUsernamePassword>(first->record),
            (AgentProxyDirectiveFiltersInjectUsernamePassword{"alice", "pw"}));
  EXPECT_EQ(credentials_request(0).credentials_request(),
            R"({"credentials":["U","P"],"directiveId":"dir-1","version":"1.0.0"})");
  ASSERT_TRUE(resolve(login_inject("$U", "$P"), collected("tenant-b")));
  ASSERT_TRUE(resolve(login_inject("$U", "$P")));
  EXPECT_EQ(credential_calls(), 1u);

  // No references: the section comes back as it was, with no record and no call, but the
  // assessments were gathered all the same.
  const LogCapture logs;
  const auto plain_login = login_inject("admin", "secret");
  auto login = resolve(plain_login);
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, plain_login);
  const auto plain_http = http_inject({{"X-Static", "value"}}, {{"k", "v"}}, {{"body"}});
  auto http = resolve(plain_http, collected("tenant-a"));
  ASSERT_TRUE(http);
  EXPECT_EQ(*http, plain_http);
  EXPECT_EQ(logs.records_for("kestro_proxy"), std::vector<CapturedRecord>{});
  EXPECT_EQ(credential_calls(), 1u);
  EXPECT_EQ(gathering_.asked().size(), 5u);
}

TEST_F(CredentialResolution, CuspFunctionVariablesComeOnlyFromTheCache) {
  fake_.answer_always(
      "GetCredentials",
      credentials_answer(json::array({{{"name", "PROXY"}, {"value", "p"}}}), "300"));
  const auto data = collected("tenant-a");
  struct Case {
    std::vector<HeaderFilter> headers;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {{{"A", "$PROXY_"}}, "Found unresolved cusp function variables in filter: PROXY_"},
      {{{"A", "$PROXY_B"}, {"B", "$C"}, {"C", "$PROXY_A"}},
       "Found unresolved cusp function variables in filter: PROXY_B, PROXY_A"},
      // Too short to be a cusp-function variable.
      {{{"A", "$PROXY"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = resolve(http_inject(c.headers), data);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, *c.error);
    } else {
      EXPECT_TRUE(result);
    }
  }
  EXPECT_EQ(credential_calls(), 1u);

  // What the cusp-function executor stored answers a lookup of exactly its one name.
  const auto assessments = testing::sample_assessments(std::string(kToken));
  run(store_credentials({"PROXY_T"}, std::string(kDirectiveId), assessments, data,
                        {{"PROXY_T", "from-executor"}},
                        clock_->system_now() + std::chrono::seconds(300), cache_));
  auto hit = resolve(http_inject({{"A", "x $PROXY_T"}}), data);
  ASSERT_TRUE(hit);
  EXPECT_EQ(header_values(hit), Names{"x from-executor"});
  // With another name it misses; the lower-case name is no cusp-function variable.
  auto miss = resolve(http_inject({{"A", "$PROXY_T"}, {"B", "$proxy_t"}}), data);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message, "Found unresolved cusp function variables in filter: PROXY_T");
  EXPECT_EQ(credential_calls(), 1u);
}

TEST_F(CredentialResolution, ControlPlaneFailuresAreReportedAndNothingIsCached) {
  struct Case {
    std::string name;
    testing::Answer answer;
    std::string error;
  };
  const std::vector<Case> cases{
      {"too few credentials", credentials_answer(json::array(), "300"),
       std::string(kInjectError) +
           "Either no Access Policy was matched or the Access Policy failed to provide the "
           "requested credential. Requested 1 credentials but received 0."},
      {"no lifetime",
       credentials_answer(json::array({{{"name", "A"}, {"value", "a"}}}), std::nullopt),
       std::string(kInjectError) + "TTL missing from gRPC header of credentials response."},
  };
  for (const auto& c : cases) {
    fake_.answer("GetCredentials", c.answer);
    const LogCapture logs;
    auto result = resolve(http_inject({{"A", "$A"}}));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
    EXPECT_EQ(logs.records_for(kTarget),
              (std::vector<CapturedRecord>{
                  {Level::Debug, std::string(kTarget), R"(Variables to be resolved: ["A"])"},
                  {Level::Error, std::string(kTarget), c.error}}))
        << c.name;
  }
  EXPECT_EQ(cache_.cache().map.len(), 0u);

  // The signature phase gives the same text without a record of its own.
  fake_.answer("GetCredentials", credentials_answer(json::array(), "300"));
  auto inject = http_inject({});
  std::get<AgentProxyDirectiveFiltersInjectHTTP>(inject.record).signature =
      aws_signature("$AK", "$SK", "$ST");
  const LogCapture logs;
  auto result = resolve(inject);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            std::string(kInjectError) +
                "Either no Access Policy was matched or the Access Policy failed to provide the "
                "requested credential. Requested 3 credentials but received 0.");
  EXPECT_EQ(logs.records_for(kTarget), std::vector<CapturedRecord>{});
  EXPECT_EQ(cache_.cache().map.len(), 0u);
}

TEST_F(CredentialResolution, ALifetimeOfZeroIsStoredButNeverReturned) {
  fake_.answer_always("GetCredentials",
                      credentials_answer(json::array({{{"name", "A"}, {"value", "a"}}}), "0"));
  ASSERT_TRUE(resolve(http_inject({{"A", "$A"}})));
  ASSERT_TRUE(resolve(http_inject({{"A", "$A"}})));
  EXPECT_EQ(credential_calls(), 2u);
  EXPECT_EQ(cache_.cache().map.len(), 1u);
}

TEST_F(CredentialResolution, PhasesRunHeadersSignatureQueryBodyAndTheFirstFailureEndsThem) {
  auto inject = http_inject({{"H", "$H"}}, {{"q", "$Q"}}, {{"$B"}});
  auto& http = std::get<AgentProxyDirectiveFiltersInjectHTTP>(inject.record);
  http.signature = aws_signature("$AK", "$SK", "$ST");
  const auto data = collected("tenant-a");
  const auto one = [](std::string name, std::string value) {
    return credentials_answer(json::array({{{"name", name}, {"value", value}}}), "300");
  };
  fake_.answer("GetCredentials", one("H", "h"));
  fake_.answer("GetCredentials",
               credentials_answer(json::array({{{"name", "ST"}, {"value", "st"}},
                                               {{"name", "AK"}, {"value", "ak"}},
                                               {{"name", "SK"}, {"value", "sk"}}}),
                                  "300"));
  fake_.answer("GetCredentials", one("Q", "q"));
  fake_.answer("GetCredentials", one("B", "b"));

  auto resolved = resolve(inject, data);

  ASSERT_TRUE(resolved) << resolved.error().message;
  ASSERT_EQ(credential_calls(), 4u);
  EXPECT_EQ(asked_names(0), Names{"H"});
  EXPECT_EQ(asked_names(1), (Names{"AK", "SK", "ST"}));
  EXPECT_EQ(asked_names(2), Names{"Q"});
  EXPECT_EQ(asked_names(3), Names{"B"});
  // The signing keys are asked for without the request's collected data.
  EXPECT_TRUE(asked_with_collection(0));
  EXPECT_FALSE(asked_with_collection(1));
  EXPECT_TRUE(asked_with_collection(3));
  const auto& out = http_of(resolved);
  EXPECT_EQ(out.header_filters[0].field_value, "h");
  EXPECT_EQ(out.query_param_filters[0].param_value, "q");
  EXPECT_EQ(out.body_filters[0].value, "b");
  const auto& aws = std::get<types::AwsSignature>(*out.signature);
  EXPECT_EQ(aws.access_key_id, types::Resolvable::resolved("ak"));
  EXPECT_EQ(aws.secret_access_key, types::Resolvable::resolved("sk"));
  EXPECT_EQ(aws.session_token, types::Resolvable::resolved("st"));

  // Failures, each on a fresh directive id so that nothing is cached yet; the calls after the
  // failing phase never happen.
  struct Case {
    std::string name;
    std::optional<types::SignatureKind> signature;
    std::vector<testing::Answer> answers;
    std::size_t calls;
    std::string error;
  };
  const std::vector<Case> cases{
      {"headers fail",
       aws_signature("$AK", "$SK", "$ST"),
       {credentials_answer(json::array(), "300")},
       1,
       std::string(kInjectError) +
           "Either no Access Policy was matched or the Access Policy failed to provide the "
           "requested credential. Requested 1 credentials but received 0."},
      {"a key part is a literal",
       aws_signature("$AK", "literal", "$ST"),
       {one("H", "h")},
       1,
       "Variables to resolve was called, but this type already has resolved variables"},
      {"a key part has no credential",
       aws_signature("$AK", "$SK", "$ST"),
       {one("H", "h"), credentials_answer(json::array({{{"name", "AK"}, {"value", "ak"}},
                                                       {{"name", "X"}, {"value", "x"}},
                                                       {{"name", "ST"}, {"value", "st"}}}),
                                          "300")},
       2,
       std::string(kInjectError) +
           "Error resolving secret key: Missing credential when trying to resolve variable"},
      {"a header credential is missing",
       std::nullopt,
       {one("X", "x")},
       1,
       "Couldn't find credential for header filter variable: H"},
  };
  int round = 0;
  for (const auto& c : cases) {
    mutable_directive(context_.directive).id = "dir-case-" + std::to_string(++round);
    const std::size_t before = credential_calls();
    for (const auto& answer : c.answers) fake_.answer("GetCredentials", answer);
    http.signature = c.signature;
    auto result = resolve(inject, data);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
    EXPECT_EQ(credential_calls() - before, c.calls) << c.name;
  }
}

// A resolution in its two parts: the plain-call part answers alone while the cache does, hands
// on to the waiting part at the first phase it does not (a miss, or the lock not granted at once),
// and neither part repeats a phase the other did.
TEST_F(CredentialResolution, PlainCallsResolveWhatTheCacheHoldsAndTheRestWaits) {
  const auto data = collected("tenant-a");
  const auto assessments = testing::sample_assessments(std::string(kToken));
  const auto make = [&](const AgentProxyDirectiveFiltersInject& inject) {
    return std::make_unique<resolvers::CredentialResolution>(
        context_, request_, assessments, client_.get(), cache_, data, inject, services_);
  };
  const auto headers_only = http_inject({{"A", "x-$H"}});
  const auto both = http_inject({{"A", "x-$H"}}, {{"q", "$Q"}});
  fake_.answer("GetCredentials",
               credentials_answer(json::array({{{"name", "H"}, {"value", "h"}}}), "300"));
  fake_.answer("GetCredentials",
               credentials_answer(json::array({{{"name", "Q"}, {"value", "q"}}}), "300"));

  struct Filter {
    const char* name;
    const AgentProxyDirectiveFiltersInject* inject;
    bool lock_held;  // a writer holds the cache when the plain part runs
    bool answered_plainly;
    std::size_t calls;  // control-plane calls after the step
    Names logged;       // "Variables to be resolved" records of the step
  };
  const std::vector<Filter> steps{
      {"cold", &headers_only, false, false, 1, {R"(["H"])"}},
      {"warm", &headers_only, false, true, 1, {R"(["H"])"}},
      // The thread kept the hit, and the cache has not changed since: no lock is needed.
      {"warm behind a writer", &headers_only, true, true, 1, {R"(["H"])"}},
      {"a cached phase, then a miss", &both, false, false, 2, {R"(["H"])", R"(["Q"])"}},
      // The cache changed since the hit was kept: the lock is needed, and the writer has it.
      {"changed since, behind a writer", &both, true, false, 2, {R"(["H"])", R"(["Q"])"}},
      {"both cached", &both, false, true, 2, {R"(["H"])", R"(["Q"])"}},
  };
  for (const Filter& step : steps) {
    const LogCapture logs;
    auto resolution = make(*step.inject);
    std::optional<InjectResult> done;
    if (step.lock_held) {
      auto writer = run(cache_.cache().lock.write());
      done = resolution->run();
    } else {
      done = resolution->run();
    }
    EXPECT_EQ(done.has_value(), step.answered_plainly) << step.name;
    if (!done) done = run(resolution->finish());
    ASSERT_TRUE(*done) << step.name << ": " << (*done).error().message;
    EXPECT_EQ(http_of(*done).header_filters[0].field_value, "x-h") << step.name;
    if (step.inject == &both) {
      EXPECT_EQ(http_of(*done).query_param_filters[0].param_value, "q") << step.name;
    }
    EXPECT_EQ(credential_calls(), step.calls) << step.name;
    Names logged;
    for (const auto& record : logs.records_for(kTarget)) {
      constexpr std::string_view kPrefix = "Variables to be resolved: ";
      if (record.message.starts_with(kPrefix))
        logged.push_back(record.message.substr(kPrefix.size()));
    }
    EXPECT_EQ(logged, step.logged) << step.name;
  }
  EXPECT_EQ(asked_names(1), Names{"Q"}) << "the cached phase is not asked for again";
}

TEST(CredentialCacheHandle, EveryCallSharesTheOneProcessWideCache) {
  const auto first = credential_cache();
  const auto second = credential_cache();
  EXPECT_EQ(&first.cache(), &second.cache());
}

// Credential values are secrets: no record at any level, of any component, shows one.
TEST_F(CredentialResolution, NoLogRecordShowsACredentialValue) {
  constexpr std::string_view kSecret = "sentinel-credential-value-4b7e91";
  const std::string secret(kSecret);
  fake_.answer_always("GetCredentials",
                      credentials_answer(json::array({{{"name", "A"}, {"value", secret}}}), "300"));
  const LogCapture logs;
  const auto data = collected("tenant-a");

  ASSERT_TRUE(resolve(http_inject({{"A", "$A"}}), data));
  ASSERT_TRUE(resolve(http_inject({{"A", "$A"}}), data));  // from the cache
  ASSERT_TRUE(resolve(login_inject(std::nullopt, "$A")));
  // Failures after the value arrived: a second name it does not cover, too few credentials for
  // two names, a signature whose parts it does not fill.
  mutable_directive(context_.directive).id = "dir-2";
  EXPECT_FALSE(resolve(http_inject({{"A", "$A"}}, {{"q", "$MISSING"}}), data));
  EXPECT_FALSE(resolve(http_inject({{"A", "$A $B"}}), data));
  auto inject = http_inject({});
  std::get<AgentProxyDirectiveFiltersInjectHTTP>(inject.record).signature =
      aws_signature("$A", "$A", "$A");
  EXPECT_FALSE(resolve(inject));

  EXPECT_FALSE(logs.records().empty());
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kSecret), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace kestro::proxy::resolvers
