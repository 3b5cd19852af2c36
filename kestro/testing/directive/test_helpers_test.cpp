#include "kestro/testing/directive/test_helpers.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kestro/directive/directive.hpp"

namespace kestro::testing::directive {
namespace {

using kestro::directive::AgentProxyDirective;
using kestro::directive::AgentProxyDirectiveFiltersInject;
using kestro::directive::parse_directive_json;

AgentProxyDirective read(const json& document) {
  auto d = parse_directive_json(document.dump());
  EXPECT_TRUE(d) << d.error().message() << "\n" << document.dump();
  return d ? *d : AgentProxyDirective{};
}

TEST(SampleDirectives, EveryBuilderReads) {
  const struct {
    json document;
    std::string_view protocol;
    std::string_view host;
    int port;
  } cases[] = {
      {postgres_directive(), "Postgres", kPostgresHost, 5432},
      {redis_directive(), "Redis", kRedisHost, 6379},
      {redshift_directive(), "Redshift", kRedshiftHost, 5439},
      {mysql_directive(), "MySQL", kMysqlHost, 3306},
      {http_directive(), "HTTP", kHttpHost, 443},
      {snowflake_directive(), "Snowflake", kSnowflakeHost, 443},
  };
  for (const auto& c : cases) {
    const auto d = read(c.document);
    ASSERT_TRUE(d.server_workload.service_endpoint) << c.protocol;
    const auto& e = *d.server_workload.service_endpoint;
    EXPECT_EQ(e.application_protocol, c.protocol);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_TRUE(e.tls);
    EXPECT_EQ(e.transport_protocol, "TCP");
    EXPECT_EQ(d.version, "1.0.0");
    EXPECT_EQ(d.id, kDirectiveId);
    EXPECT_EQ(d.server_workload.filters, std::nullopt);
    ASSERT_TRUE(d.client_workload);
    EXPECT_FALSE(d.client_workload->tls);
    EXPECT_EQ(d.client_workload->name, "my_client_workload");
  }
  EXPECT_EQ(read(base_directive(nullptr)).server_workload.service_endpoint, std::nullopt);
}

TEST(SampleDirectives, SharedInjectDocumentsRead) {
  using Kind = AgentProxyDirectiveFiltersInject::Kind;
  const struct {
    const json& inject;
    Kind kind;
  } cases[] = {
      {POSTGRES_PASSWORD_INJECT(), Kind::kPostgres},
      {REDSHIFT_PASSWORD_INJECT(), Kind::kRedshift},
      {POSTGRES_USERNAME_PASSWORD_INJECT(), Kind::kPostgres},
      {REDSHIFT_USERNAME_PASSWORD_INJECT(), Kind::kRedshift},
      {MYSQL_USERNAME_PASSWORD_INJECT(), Kind::kMysql},
      {REDIS_USERNAME_PASSWORD_INJECT(), Kind::kRedis},
      {HTTP_HEADER_INJECT(), Kind::kHttp},
      {HTTP_BODY_INJECT(), Kind::kHttp},
      {HTTP_MATCHED_BODY_INJECT(), Kind::kHttp},
      {HTTP_MATCHED_BODY_INJECT_2(), Kind::kHttp},
      {SNOWFLAKE_LOGIN_INJECT(), Kind::kSnowflake},
  };
  for (const auto& c : cases) {
    const auto d = read(with_inject(http_directive(), c.inject));
    ASSERT_TRUE(d.server_workload.filters) << c.inject.dump();
    EXPECT_EQ(d.server_workload.filters->inject.kind, c.kind) << c.inject.dump();
  }
  const auto header = read(with_inject(http_directive(), HTTP_HEADER_INJECT())).http_filters();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->header_filters.at(0).field_value, "Bearer $CREDENTIAL");
  const auto matched =
      read(with_inject(http_directive(), HTTP_MATCHED_BODY_INJECT())).http_filters();
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->match_filter.at("value"), HTTP_FILTER_PATH);
  EXPECT_EQ(matched->body_filters.at(1).path, "data.PASSWORD");
  const auto login = read(with_inject(redis_directive(), REDIS_USERNAME_PASSWORD_INJECT()));
  const auto& record =
      std::get<kestro::directive::AgentProxyDirectiveFiltersInjectUsernamePassword>(
          login.server_workload.filters->inject.record);
  EXPECT_EQ(record.username, "$USERNAME");
  EXPECT_EQ(record.password, "$PASSWORD");
}

TEST(SampleDirectives, WithInjectCopiesAndReplaces) {
  json d = with_inject(postgres_directive(), POSTGRES_PASSWORD_INJECT());
  EXPECT_EQ(d["targetWorkload"]["filters"], (json{{"inject", POSTGRES_PASSWORD_INJECT()}}));
  d["targetWorkload"]["filters"]["inject"]["postgres"]["password"] = "changed";
  EXPECT_EQ(POSTGRES_PASSWORD_INJECT()["postgres"]["password"], "$CREDENTIAL");
  d = with_inject(std::move(d), REDIS_USERNAME_PASSWORD_INJECT());
  EXPECT_EQ(d["targetWorkload"]["filters"], (json{{"inject", REDIS_USERNAME_PASSWORD_INJECT()}}));
}

TEST(SampleDirectives, Editors) {
  json d = with_target_id_and_name(postgres_directive(), std::nullopt, std::nullopt);
  EXPECT_TRUE(d["targetWorkload"]["id"].is_null());
  EXPECT_TRUE(d["targetWorkload"]["name"].is_null());

  d = with_target_action(with_bare_target_workload(postgres_directive()), "other");
  EXPECT_EQ(d["targetWorkload"], (json{{"action", "other"}}));

  d = with_client_workload_tls(postgres_directive());
  EXPECT_EQ(d["clientWorkload"]["tls"], true);
  EXPECT_EQ(d["clientWorkload"]["name"], "my_client_workload");
  EXPECT_TRUE(read(d).client_workload->tls);

  EXPECT_EQ(with_agent(nullptr, json{{"collect", json::array()}}),
            (json{{"agent", {{"collect", json::array()}}}}));

  const auto with_err = read(with_error(http_directive(), "No policy", "error"));
  EXPECT_EQ(with_err.error->message, "No policy");
  EXPECT_EQ(with_err.error->severity, kestro::directive::EventSeverity::kError);
  EXPECT_EQ(read(with_null_client_workload(http_directive())).client_workload, std::nullopt);
  const auto with_service = read(with_service_endpoint(http_directive(), nullptr));
  EXPECT_EQ(with_service.server_workload.service_endpoint, std::nullopt);
  const auto with_client = read(with_client_workload(http_directive(), json{{"id", "c"}}));
  EXPECT_EQ(with_client.client_workload->id, "c");
  EXPECT_EQ(read(with_cusp_functions(http_directive(), json::array())).cusp_functions->size(), 0u);
}

TEST(SampleDirectivesDeathTest, EditorsStopOnMissingParts) {
  EXPECT_DEATH(with_target_action(json::object(), "forward"), "no entry found for key");
  EXPECT_DEATH(with_client_workload_tls(with_null_client_workload(postgres_directive())), "");
  EXPECT_DEATH(with_error(json::array(), "m", "Info"), "");
}

TEST(SampleDirectives, SharedDocumentsAreBuiltOnce) {
  EXPECT_EQ(HTTP_MATCHED_BODY_INJECT(), HTTP_MATCHED_BODY_INJECT_2());
  EXPECT_NE(&HTTP_MATCHED_BODY_INJECT(), &HTTP_MATCHED_BODY_INJECT_2());
  std::vector<const json*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &SNOWFLAKE_LOGIN_INJECT(); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto* p : seen) {
    EXPECT_EQ(p, &SNOWFLAKE_LOGIN_INJECT());
  }
}

TEST(SampleTexts, SnowflakeLoginBody) {
  json body = json::parse(SNOWFLAKE_LOGIN_BODY);
  EXPECT_TRUE(body["data"].contains("user"));
  const auto& filters = SNOWFLAKE_LOGIN_INJECT()["snowflake"]["body"];
  body["data"]["user"] = filters[0]["value"];
  body["data"]["password"] = filters[1]["value"];
  EXPECT_EQ(body, json::parse(SNOWFLAKE_INJECTED_BODY));
  EXPECT_EQ(SNOWFLAKE_LOGIN_URL,
            "https://" + std::string(kSnowflakeHost) + ":443" + std::string(SNOWFLAKE_LOGIN_PATH));
  EXPECT_EQ(json::parse(SAMPLE_HTTP_BODY)["field1"], "field1value");
}

}  // namespace
}  // namespace kestro::testing::directive
