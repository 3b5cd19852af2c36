#include "kestro/proxy/protocols/http/filters/headers_injector.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/string.hpp>
#include <functional>
#include <memory>

#include "kestro/proxy/protocols/http/filters/body_injector.hpp"
#include "kestro/proxy/protocols/http/filters/directive_fetcher.hpp"
#include "kestro/proxy/protocols/http/filters/query_parameters_injector.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/injector_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

namespace directive_docs = kestro::testing::directive;
using controlplane::EventResult;
using core::log::Level;
using directive::EventSeverity;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using testing::http_inject;
using testing::json;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::headers_injector";
constexpr std::string_view kSecret = "s3cr3t-header-value-9b1e";

CapturedRecord line(Level level, std::string_view target, std::string message) {
  return {level, std::string(target), std::move(message)};
}

json header_filter(std::string_view name, std::string_view value,
                   std::string_view action = "replace") {
  return {{name, value}, {"action", action}};
}

std::vector<std::string> values_of(const HttpRequest& request, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& field : request.head) {
    if (boost::beast::iequals(field.name_string(), name)) values.emplace_back(field.value());
  }
  return values;
}

std::vector<std::pair<std::string, std::string>> fields_of(const HttpRequest& request) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : request.head) fields.emplace_back(field.name_string(), field.value());
  return fields;
}

bool logs_mention(const LogCapture& logs, std::string_view text) {
  for (const auto& record : logs.records()) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

class HeadersInjectorTest : public testing::InjectorTest {
 protected:
  void run_injector(shared::BaseContext& context, WorkloadMessage& message) {
    HeadersInjector injector(cache_, credential_services());
    testing::run_filter(injector, context, message);
  }
};

// The three injectors share the run's frame: what each one logs and does when it has nothing to
// inject or resolution fails.
struct InjectorKind {
  std::string name;
  std::string target;
  std::function<std::unique_ptr<Filter>(resolvers::CredentialCache,
                                        resolvers::CredentialResolverServices)>
      make;
  // An http inject section with one filter of the injector's list.
  json inject;
  std::string no_injection;
  bool logs_resolution_failure;
};

std::vector<InjectorKind> injector_kinds() {
  const std::string prefix = "kestro_proxy::protocols::http::filters::";
  return {
      {"HeadersInjector", prefix + "headers_injector",
       [](auto cache, auto services) {
         return std::make_unique<HeadersInjector>(std::move(cache), std::move(services));
       },
       http_inject({{"headers", json::array({header_filter("X-Key", "$API_KEY")})}}),
       "No HTTP Headers injection in the directive.", true},
      {"QueryParametersInjector", prefix + "query_parameters_injector",
       [](auto cache, auto services) {
         return std::make_unique<QueryParametersInjector>(std::move(cache), std::move(services));
       },
       http_inject({{"queryParameters", json::array({header_filter("key", "$API_KEY")})}}),
       "No HTTP query parameter injection in the directive.", false},
      {"BodyInjector", prefix + "body_injector",
       [](auto cache, auto services) {
         return std::make_unique<BodyInjector>(std::move(cache), std::move(services));
       },
       http_inject(
           {{"body",
             json::array({{{"path", "password"}, {"value", "$API_KEY"}, {"action", "replace"}}})}}),
       "No HTTP body injection in the directive.", true},
  };
}

HttpRequest json_post(std::string_view target) {
  auto request = testing::make_request(beast_http::verb::post, target,
                                       {{"Host", "api.example.com"},
                                        {"Content-Type", "application/json"},
                                        {"Content-Length", "13"}});
  request.body.replace(R"({"user":"u"})"
                       "\n");
  return request;
}

TEST_F(HeadersInjectorTest, EveryInjectorLeavesLoginKindsAndOtherListsAlone) {
  answer_credentials({{"API_KEY", std::string(kSecret)}});
  struct Section {
    std::string name;
    json directive;
    // Whether the section is an http one, whose other lists the injector does not touch.
    bool http;
  };
  const std::vector<Section> sections = {
      {"postgres",
       directive_docs::with_inject(directive_docs::postgres_directive(),
                                   directive_docs::POSTGRES_PASSWORD_INJECT()),
       false},
      {"redshift",
       directive_docs::with_inject(directive_docs::redshift_directive(),
                                   directive_docs::REDSHIFT_PASSWORD_INJECT()),
       false},
      {"mysql",
       directive_docs::with_inject(directive_docs::mysql_directive(),
                                   directive_docs::MYSQL_USERNAME_PASSWORD_INJECT()),
       false},
      {"redis",
       directive_docs::with_inject(directive_docs::redis_directive(),
                                   directive_docs::REDIS_USERNAME_PASSWORD_INJECT()),
       false},
      {"no filters", directive_docs::http_directive(), false},
      {"http", json(), true},
  };
  const auto kinds = injector_kinds();
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (const auto& section : sections) {
      SCOPED_TRACE(kinds[k].name + " with " + section.name);
      json document = section.directive;
      if (section.http) {
        // An http section whose only list is another injector's.
        document = directive_docs::with_inject(resolvers::testing::directive_for("api.example.com"),
                                               kinds[(k + 1) % kinds.size()].inject);
      }
      auto parsed = directive::AgentProxyDirective::from_json_value(document);
      ASSERT_TRUE(parsed) << parsed.error().message();
      auto context = context_with(*parsed);
      auto message = testing::message_with(json_post("/api/login?key=old"));
      const LogCapture logs;

      auto injector = kinds[k].make(cache_, credential_services());
      testing::run_filter(*injector, context, message);

      EXPECT_EQ(testing::without_step_lines(logs.records_for(kinds[k].target)),
                (std::vector<CapturedRecord>{
                    line(Level::Debug, kinds[k].target, kinds[k].no_injection)}));
      EXPECT_TRUE(context.credential_injection_results.empty());
      EXPECT_EQ(context.event_result, EventResult::Passthrough);
      EXPECT_EQ(context.event_severity, EventSeverity::kInfo);
      EXPECT_EQ(message.request->head.target(), "/api/login?key=old");
      EXPECT_EQ(message.request->body.bytes(), R"({"user":"u"})"
                                               "\n");
    }
  }
  EXPECT_EQ(credential_calls(), 0u);
}

TEST_F(HeadersInjectorTest, EveryInjectorReturnsSilentlyWithoutRequestOrDirective) {
  answer_credentials({{"API_KEY", std::string(kSecret)}});
  for (const auto& kind : injector_kinds()) {
    SCOPED_TRACE(kind.name);
    auto with_directive = context_for(kind.inject);
    WorkloadMessage no_request;
    shared::BaseContext no_directive;
    auto message = testing::message_with(json_post("/api/login"));
    const LogCapture logs;

    auto injector = kind.make(cache_, credential_services());
    testing::run_filter(*injector, with_directive, no_request);
    testing::run_filter(*injector, no_directive, message);

    EXPECT_TRUE(testing::without_step_lines(logs.records_for(kind.target)).empty());
    EXPECT_TRUE(with_directive.credential_injection_results.empty());
    EXPECT_TRUE(no_directive.credential_injection_results.empty());
  }
  EXPECT_EQ(credential_calls(), 0u);
}

TEST_F(HeadersInjectorTest, EveryInjectorRecordsAFailedResolutionAndChangesNothing) {
  fake_.answer_always("GetCredentials", resolvers::testing::Answer::failure(
                                            grpc::StatusCode::UNAVAILABLE, "control plane down"));
  for (const auto& kind : injector_kinds()) {
    SCOPED_TRACE(kind.name);
    auto context = context_for(kind.inject);
    auto message = testing::message_with(json_post("/api/login?key=old"));
    message.request->head.set("X-Key", "client's");
    const LogCapture logs;

    auto injector = kind.make(cache_, credential_services());
    testing::run_filter(*injector, context, message);

    ASSERT_TRUE(context.error_message);
    EXPECT_FALSE(context.error_message->empty());
    EXPECT_EQ(context.event_severity, EventSeverity::kError);
    EXPECT_EQ(context.event_result, EventResult::Passthrough);
    EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{0});
    std::vector<CapturedRecord> expected;
    if (kind.logs_resolution_failure) {
      expected.push_back(
          line(Level::Error, kind.target, "Resolve variables failed: " + *context.error_message));
    }
    EXPECT_EQ(testing::without_step_lines(logs.records_for(kind.target)), expected);
    EXPECT_EQ(values_of(*message.request, "x-key"), std::vector<std::string>{"client's"});
    EXPECT_EQ(message.request->head.target(), "/api/login?key=old");
    EXPECT_EQ(message.request->body.bytes(), R"({"user":"u"})"
                                             "\n");
  }
}

TEST_F(HeadersInjectorTest, AnAuthorizationFilterLeavesExactlyOneHeader) {
  answer_credentials({{"TOKEN", std::string(kSecret)}});
  const std::string expected = "Bearer " + std::string(kSecret);
  struct Case {
    std::string name;
    std::vector<testing::Field> fields;
  };
  const std::vector<Case> cases = {
      {"none before", {}},
      {"one before", {{"Authorization", "Basic b2xkOm9sZA=="}}},
      {"several in mixed case", {{"authorization", "a"}, {"AUTHORIZATION", "b"}}},
  };
  // A snowflake section with header filters is applied as an http one is.
  for (const std::string kind : {"http", "snowflake"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(kind + ", " + c.name);
      auto context = context_for(json{
          {kind, {{"headers", json::array({header_filter("Authorization", "Bearer $TOKEN")})}}}});
      auto request = testing::make_request(beast_http::verb::get, "/", {{"Host", "h"}});
      for (const auto& [name, value] : c.fields) request.head.insert(name, value);
      request.head.insert("Accept", "*/*");
      auto message = testing::message_with(std::move(request));
      const LogCapture logs;

      run_injector(context, message);

      EXPECT_EQ(values_of(*message.request, "authorization"), std::vector<std::string>{expected});
      EXPECT_EQ(values_of(*message.request, "accept"), std::vector<std::string>{"*/*"});
      EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{1});
      EXPECT_EQ(context.event_result, EventResult::Modified);
      EXPECT_EQ(context.event_severity, EventSeverity::kInfo);
      EXPECT_EQ(context.error_message, std::nullopt);
      EXPECT_TRUE(testing::without_step_lines(logs.records_for(kTarget)).empty());
      EXPECT_FALSE(logs_mention(logs, kSecret));
    }
  }
}

TEST_F(HeadersInjectorTest, DeleteRemovesAndAFilterThatCannotBeAppliedIsAFailure) {
  answer_credentials({{"KEY", std::string(kSecret)}});
  const std::string secret(kSecret);
  struct Case {
    std::string name;
    json filters;
    // Expected values of x-good, x-remove and x-bad afterwards.
    std::vector<std::string> good, removed, bad;
    std::optional<std::string> failure;
    EventResult result;
  };
  const std::vector<Case> cases = {
      {"replace and delete",
       json::array({header_filter("X-Good", "$KEY"), header_filter("X-Remove", "$KEY", "delete")}),
       {secret},
       {},
       {},
       std::nullopt,
       EventResult::Modified},
      {"a value with a line feed",
       json::array({header_filter("X-Bad", "a\n$KEY"), header_filter("X-Good", "$KEY")}),
       {secret},
       {"one", "two"},
       {},
       "failed to parse header value",
       EventResult::Modified},
      {"a value with DEL",
       json::array({header_filter("X-Bad", "\x7f$KEY")}),
       {"client's"},
       {"one", "two"},
       {},
       "failed to parse header value",
       EventResult::Passthrough},
      {"an invalid name",
       json::array({header_filter("X Bad", "$KEY"), header_filter("X-Remove", "$KEY", "delete")}),
       {"client's"},
       {},
       {},
       "invalid HTTP header name",
       EventResult::Modified},
      // A credential longer than a field of the forwarded head can hold fails like a bad value.
      {"a value as long as a field holds",
       json::array({header_filter("X-Bad", std::string(65533 - secret.size(), 'v') + "$KEY")}),
       {"client's"},
       {"one", "two"},
       {std::string(65533 - secret.size(), 'v') + secret},
       std::nullopt,
       EventResult::Modified},
      {"a value longer than a field holds",
       json::array({header_filter("X-Bad", std::string(65534 - secret.size(), 'v') + "$KEY")}),
       {"client's"},
       {"one", "two"},
       {},
       "header value exceeds 65533 bytes",
       EventResult::Passthrough},
      {"tab and bytes above 127 are text",
       json::array({header_filter("X-Bad", "x\t\xe2\x82\xac $KEY")}),
       {"client's"},
       {"one", "two"},
       {"x\t\xe2\x82\xac " + secret},
       std::nullopt,
       EventResult::Modified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = context_for(http_inject({{"headers", c.filters}}));
    auto message = testing::message_with(testing::make_request(
        beast_http::verb::get, "/",
        {{"Host", "h"}, {"X-Good", "client's"}, {"X-Remove", "one"}, {"x-remove", "two"}}));
    const LogCapture logs;

    run_injector(context, message);

    EXPECT_EQ(values_of(*message.request, "x-good"), c.good);
    EXPECT_EQ(values_of(*message.request, "x-remove"), c.removed);
    EXPECT_EQ(values_of(*message.request, "x-bad"), c.bad);
    EXPECT_EQ(context.event_result, c.result);
    EXPECT_EQ(context.error_message, c.failure);
    std::vector<CapturedRecord> lines;
    if (c.failure) {
      lines.push_back(line(Level::Error, kTarget, "Header injection error: " + *c.failure));
    }
    EXPECT_EQ(testing::without_step_lines(logs.records_for(kTarget)), lines);
    EXPECT_EQ(context.event_severity, c.failure ? EventSeverity::kError : EventSeverity::kInfo);
    EXPECT_EQ(context.credential_injection_results,
              std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.failure ? 0 : 1)});
    EXPECT_FALSE(logs_mention(logs, kSecret));
  }
}

// Runs the injector as the chain's driver does; true when the step waited.
bool waited(Filter& injector, shared::BaseContext& context, WorkloadMessage& message) {
  auto step = injector.process(context, message);
  const bool waits = step.waits();
  if (waits) kestro::testing::run(step.take_work());
  return waits;
}

// Once the credentials are cached, a request whose assessments are gathered is injected without
// waiting, with what the waiting injection did: headers, results, failures and lines.
TEST_F(HeadersInjectorTest, AWarmRequestInjectsTheCachedCredentialsWithoutWaiting) {
  answer_credentials({{"A", std::string(kSecret)}, {"B", "b-value"}});
  struct Case {
    std::string name;
    json filters;
  };
  const std::vector<Case> cases = {
      {"replace", json::array({header_filter("X-Good", "Bearer $A")})},
      {"delete, and a name that cannot be applied",
       json::array({header_filter("X Bad", "$B"), header_filter("X-Remove", "$B", "delete")})},
  };
  HeadersInjector injector(cache_, credential_services());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = [] {
      return testing::message_with(testing::make_request(
          beast_http::verb::get, "/", {{"Host", "h"}, {"X-Good", "client's"}, {"X-Remove", "1"}}));
    };
    const auto gathered_context = [&] {
      auto context = context_for(http_inject({{"headers", c.filters}}));
      context.assessments = std::make_shared<const assessment::Assessments>(
          resolvers::testing::sample_assessments("identity-token-3c9e"));
      return context;
    };
    auto cold = gathered_context();
    auto cold_message = request();
    std::vector<CapturedRecord> cold_lines;
    {
      const LogCapture cold_logs;
      EXPECT_TRUE(waited(injector, cold, cold_message));
      cold_lines = cold_logs.records_for(kTarget);
    }
    const std::size_t calls = credential_calls();

    auto warm = gathered_context();
    auto warm_message = request();
    const LogCapture warm_logs;
    EXPECT_FALSE(waited(injector, warm, warm_message));

    EXPECT_EQ(credential_calls(), calls);
    EXPECT_EQ(fields_of(*warm_message.request), fields_of(*cold_message.request));
    EXPECT_EQ(warm.credential_injection_results, cold.credential_injection_results);
    EXPECT_EQ(warm.event_result, cold.event_result);
    EXPECT_EQ(warm.error_message, cold.error_message);
    EXPECT_EQ(warm.event_severity, cold.event_severity);
    EXPECT_EQ(warm_logs.records_for(kTarget), cold_lines);
  }
  EXPECT_TRUE(gathering_.asked().empty());
}

// Expired credentials or assessments still to gather make the injector wait as before.
TEST_F(HeadersInjectorTest, AnInjectionWaitsForWhatIsNotAtHand) {
  answer_credentials({{"TOKEN", std::string(kSecret)}});
  struct Case {
    std::string name;
    std::chrono::seconds later;
    bool gathered;
    std::size_t calls;
    std::size_t gatherings;
  };
  const std::vector<Case> cases = {
      {"credentials expired", std::chrono::seconds(61), true, 1, 0},
      {"assessments to gather", std::chrono::seconds(0), false, 0, 1},
  };
  const json inject =
      http_inject({{"headers", json::array({header_filter("Authorization", "Bearer $TOKEN")})}});
  HeadersInjector injector(cache_, credential_services());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = context_for(inject);
    first.assessments = std::make_shared<const assessment::Assessments>(
        resolvers::testing::sample_assessments("identity-token-3c9e"));
    auto first_message = testing::message_with(testing::make_request(beast_http::verb::get, "/"));
    waited(injector, first, first_message);
    const std::size_t calls = credential_calls();
    const std::size_t gatherings = gathering_.asked().size();
    clock_->advance(c.later);

    auto second = context_for(inject);
    if (c.gathered) second.assessments = first.assessments;
    auto message = testing::message_with(testing::make_request(beast_http::verb::get, "/"));
    EXPECT_TRUE(waited(injector, second, message));

    EXPECT_EQ(credential_calls(), calls + c.calls);
    EXPECT_EQ(gathering_.asked().size(), gatherings + c.gatherings);
    EXPECT_EQ(values_of(*message.request, "authorization"),
              std::vector<std::string>{"Bearer " + std::string(kSecret)});
    EXPECT_EQ(second.credential_injection_results, std::vector<std::uint8_t>{1});
  }
}

TEST_F(HeadersInjectorTest, ARequestGathersTheClientAssessmentsOnceForAllItsResolutions) {
  answer_credentials({{"API_KEY", std::string(kSecret)}});
  fake_.answer(
      "GetPolicy",
      resolvers::testing::policy_answer(
          directive_docs::with_inject(
              resolvers::testing::directive_for("api.example.com"),
              http_inject({{"headers", json::array({header_filter("X-Key", "$API_KEY")})},
                           {"queryParameters", json::array({header_filter("key", "$API_KEY")})}})),
          "90"));
  // As the filters before the fetcher leave a request's context: no directive yet.
  auto context = context_with({});
  context.directive.reset();
  context.directive_request.reset();
  context.request_headers = {{"host", "api.example.com"}};
  auto message = testing::message_with(
      testing::make_request(beast_http::verb::get, "/orders", {{"Host", "api.example.com"}}));

  DirectiveFetcher fetcher(
      cache::make_directive_cache_handle(std::make_unique<cache::DirectiveCache>(clock_)),
      resolvers::DirectiveResolverServices{gathering_.gathering(), clock_});
  HeadersInjector headers(cache_, credential_services());
  QueryParametersInjector query(cache_, credential_services());
  for (Filter* filter : std::initializer_list<Filter*>{&fetcher, &headers, &query}) {
    testing::run_filter(*filter, context, message);
  }

  ASSERT_TRUE(context.directive);
  EXPECT_EQ(values_of(*message.request, "X-Key"), std::vector<std::string>{std::string(kSecret)});
  EXPECT_NE(std::string_view(message.request->head.target()).find("key="), std::string_view::npos);
  EXPECT_EQ(credential_calls(), 1u);
  EXPECT_EQ(gathering_.asked().size(), 1u);

  // The next request of the connection gathers its own.
  context.assessments.reset();
  testing::run_filter(headers, context, message);
  EXPECT_EQ(gathering_.asked().size(), 2u);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
