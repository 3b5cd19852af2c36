#include "kestro/directive/directive.hpp"

#include <gtest/gtest.h>

#include "kestro/json/reader.hpp"

namespace kestro::directive {
namespace {

constexpr std::string_view kHead =
    R"({"version": "1.0.0", "id": "d1", "issuedAt": "", "expirationTime": "t", )";

std::string doc(std::string_view rest) { return std::string(kHead) + std::string(rest) + "}"; }

std::string with_target(std::string_view target) {
  return doc(R"("targetWorkload": )" + std::string(target));
}

std::string with_endpoint(std::string_view endpoint) {
  return with_target(R"({"action": "forward", "serviceEndpoint": )" + std::string(endpoint) + "}");
}

std::string with_inject(std::string_view inject) {
  return with_target(R"({"action": "forward", "filters": {"inject": )" + std::string(inject) +
                     "}}");
}

std::string problem(const std::string& text) {
  auto r = parse_directive_json(text);
  return r ? "<ok>" : r.error().problem();
}

TEST(Directive, MinimalDocument) {
  auto d = parse_directive_json(with_target(R"({"action": "forward"})"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->version, "1.0.0");
  EXPECT_EQ(d->issued_at, "");
  EXPECT_EQ(d->resource_set_id, std::nullopt);
  EXPECT_EQ(d->client_workload, std::nullopt);
  EXPECT_EQ(d->error, std::nullopt);
  EXPECT_EQ(d->agent, std::nullopt);
  EXPECT_EQ(d->cusp_functions, std::nullopt);
  EXPECT_EQ(d->server_workload, AgentProxyDirectiveServerWorkload{});
  EXPECT_EQ(d->target_host(), std::nullopt);
  EXPECT_EQ(d->target_address(), std::nullopt);
  EXPECT_EQ(d->http_filters(), std::nullopt);
  EXPECT_EQ(d->directive_id(), "d1");
}

TEST(Directive, Failures) {
  const struct {
    std::string text;
    std::string_view problem;
  } cases[] = {
      {doc(R"("x": 1)"), "missing field `targetWorkload`"},
      {doc(R"("targetWorkload": null)"),
       "invalid type: null, expected struct AgentProxyDirectiveServerWorkload"},
      {R"({"issuedAt": "", "expirationTime": "", "targetWorkload": {"action": "forward"}})",
       "missing field `version`"},
      {R"({"Version": "1", "id": "", "issuedAt": "", "expirationTime": "",
          "targetWorkload": {"action": "forward"}})",
       "missing field `version`"},
      {doc(R"("id": "d1", "targetWorkload": {"action": "forward"})"), "duplicate field `id`"},
      {with_endpoint(R"({"transportProtocol": "TCP", "host": "h", "port": 1, "tls": 1})"),
       "invalid type: integer `1`, expected a boolean"},
      {with_endpoint(R"({"transportProtocol": "TCP", "host": "h", "port": 1,
                         "tlsCertificateVerificationMode": null})"),
       "expected value"},
      {with_endpoint(R"({"transportProtocol": "TCP", "host": "h", "port": 65536})"),
       "invalid value: integer `65536`, expected u16"},
      {with_endpoint(R"({"transportProtocol": "TCP", "host": "h", "port": -1})"),
       "invalid value: integer `-1`, expected u16"},
      {with_endpoint(R"({"transportProtocol": "TCP", "host": "h", "port": 443.5})"),
       "invalid type: floating point `443.5`, expected u16"},
      {with_endpoint(R"({"transportProtocol": "TCP", "host": "h", "port": "443"})"),
       "invalid type: string \"443\", expected u16"},
      {with_target(R"({"action": "Forward"})"), "unknown variant `Forward`, expected `forward`"},
      {with_inject(R"({"redis": {"username": "u"}})"), "missing field `password`"},
      {with_inject(R"({"redis": {"password": "p"}, "http": {}})"), "expected value"},
      {with_inject(R"("http")"), "invalid type: unit variant, expected newtype variant"},
      {with_inject("{}"), "expected value"},
      {with_inject(R"({"Redis": {"password": "p"}})"),
       "unknown variant `Redis`, expected one of `http`, `postgres`, `redshift`, `mysql`, "
       "`redis`, `snowflake`"},
      {doc(R"("targetWorkload": {"action": "forward"}, "agent": {"collect": null})"),
       "invalid type: null, expected a sequence"},
      {doc(R"("targetWorkload": {"action": "forward"}, "agent": {})"), "missing field `collect`"},
      {doc(R"("targetWorkload": {"action": "forward"}, "error": {"message": "m",
              "severity": "INFO"})"),
       "unknown variant `INFO`, expected one of `Info`, `info`, `Warning`, `warning`, `Error`, "
       "`error`"},
      {doc(R"("targetWorkload": {"action": "forward"}, "error": {"message": "m",
              "severity": {"Error": 1}})"),
       "invalid type: integer `1`, expected unit"},
      {doc(R"("targetWorkload": {"action": "forward"}, "cuspFunctions": [5])"),
       "invalid type: integer `5`, expected adjacently tagged enum CuspFunction"},
      {doc(R"("targetWorkload": {"action": "forward"}, "agent": {"collect": [{"a": 1e999}]})"),
       "number out of range"},
      {with_target(R"({"action": "forward"})") + " x", "trailing characters"},
      {R"(["1", "d", null, "a", "b", null, {"action": "forward"}, null, null])",
       "invalid length 9, expected struct AgentProxyDirective with 10 elements"},
      {R"(["1", "d", null, "a", "b", null, {"action": "forward"}, null, null, null, 1])",
       "trailing characters"},
      {R"(["1", "d", null, "a", "b", null, {"action": "forward"}, null, null, null,])",
       "trailing comma"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problem(c.text), c.problem) << c.text;
  }
}

TEST(Directive, FailureCarriesLineAndColumn) {
  auto r = parse_directive_json("{\"version\": \"1\",\n \"id\": 5}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid type: integer `5`, expected a string at line 2 column 8");
  auto missing = parse_directive_json("{\"version\": \"1\"}\n");
  EXPECT_EQ(missing.error().message(), "missing field `id` at line 1 column 16");
}

TEST(Directive, OptionalsDefaultsAndArrayForms) {
  auto d = parse_directive_json(doc(R"("resourceSetId": null, "cuspFunctions": [],
      "clientWorkload": {"tls": null, "id": "c"},
      "targetWorkload": {"action": {"forward": null}, "id": "s",
        "serviceEndpoint": [null, "TCP", "db", 5432],
        "filters": {"inject": {"redis": {"password": "$P"}}}},
      "error": {"message": "", "severity": {"warning": null}})"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->resource_set_id, std::nullopt);
  ASSERT_TRUE(d->cusp_functions);
  EXPECT_TRUE(d->cusp_functions->empty());
  EXPECT_FALSE(d->client_workload->tls);
  const auto& endpoint = *d->server_workload.service_endpoint;
  EXPECT_FALSE(endpoint.tls);
  EXPECT_EQ(endpoint.tls_certificate_verification_mode,
            TlsCertificateVerificationMode::kFullVerification);
  EXPECT_EQ(d->target_address(), "db:5432");
  EXPECT_EQ(d->server_workload.filters->inject.kind,
            AgentProxyDirectiveFiltersInject::Kind::kRedis);
  EXPECT_EQ(std::get<AgentProxyDirectiveFiltersInjectUsernamePassword>(
                d->server_workload.filters->inject.record)
                .username,
            std::nullopt);
  EXPECT_EQ(d->http_filters(), std::nullopt);
  EXPECT_EQ(d->error->severity, EventSeverity::kWarning);

  auto array = parse_directive_json(
      R"(["1", "d", null, "a", "b", null, {"action": "forward"}, null, null, null])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->issued_at, "a");
  EXPECT_EQ(array->expiration_time, "b");

  auto mode = parse_directive_json(with_endpoint(
      R"({"transportProtocol": "TCP", "host": "h", "port": 0, "tls": true,
          "tlsCertificateVerificationMode": {"noVerification": null}})"));
  ASSERT_TRUE(mode) << mode.error().message();
  EXPECT_EQ(mode->server_workload.service_endpoint->tls_certificate_verification_mode,
            TlsCertificateVerificationMode::kNoVerification);
}

TEST(Directive, SnowflakeFiltersAndDeepCopy) {
  auto d = parse_directive_json(with_inject(
      R"({"snowflake": {"body": [{"path": "data.user", "value": "$U", "action": "replace"}]}})"));
  ASSERT_TRUE(d) << d.error().message();
  auto filters = d->http_filters();
  ASSERT_TRUE(filters);
  EXPECT_EQ(filters->body_filters.size(), 1u);

  AgentProxyDirective copy = *d;
  std::get<types::AgentProxyDirectiveFiltersInjectHTTP>(copy.server_workload.filters->inject.record)
      .body_filters[0]
      .value = "changed";
  copy.id = "other";
  EXPECT_EQ(d->http_filters()->body_filters[0].value, "$U");
  EXPECT_EQ(d->id, "d1");
}

TEST(Directive, CollectRequests) {
  auto d = parse_directive_json(doc(R"("targetWorkload": {"action": "forward", "collect": [
      {"type": "k8s.configmap", "path": "cm.key"},
      {"extra": 1, "path": "app-config.log.level", "type": "k8s.configmap"},
      {"type": 0, "path": "a.b"},
      {"type": "k8s.configmap", "path": "settings"},
      {"type": "K8s.configmap", "path": "cm.key"},
      {"type": "k8s.configmap"},
      {"type": "http.header", "format": "text", "path": "x-request-id"},
      {"type": "http.body", "format": "json", "path": "data.user.id"},
      {"type": "http.header", "format": "json", "path": "x"},
      {"type": "http.body", "format": "json", "path": "data..id"},
      {"type": "http.body", "format": {"json": null}, "path": "a"},
      {"type": "http.body", "format": {"json": {}}, "path": "a"},
      {"type": "sql.query"}, {}, "s", 1, null, [],
      {"type": "k8s.configmap", "type": "k8s.configmap", "path": "a.b"}]},
      "agent": {"collect": [{"type": "k8s.configmap", "path": "x.y"}]})"));
  ASSERT_TRUE(d) << d.error().message();
  const auto& c = *d->server_workload.collect;
  std::vector<std::string> texts;
  texts.reserve(c.size());
  for (const auto& request : c) {
    texts.push_back(collect_request_text(request));
  }
  const std::vector<std::string> expected = {
      "K8s request for cm.key",
      "K8s request for app-config.log.level",
      "K8s request for a.b",
      R"(Unsupported request {"path":"settings","type":"k8s.configmap"})",
      R"(Unsupported request {"path":"cm.key","type":"K8s.configmap"})",
      R"(Unsupported request {"type":"k8s.configmap"})",
      "HeaderAsText(\n    \"x-request-id\",\n)",
      std::string("BodyAsJson(\n    HttpPath {\n        segments: [\n            \"data\",\n") +
          "            \"user\",\n            \"id\",\n        ],\n    },\n)",
      R"(Unsupported request {"format":"json","path":"x","type":"http.header"})",
      R"(Unsupported request {"format":"json","path":"data..id","type":"http.body"})",
      "BodyAsJson(\n    HttpPath {\n        segments: [\n            \"a\",\n        ],\n    },\n)",
      R"(Unsupported request {"format":{"json":{}},"path":"a","type":"http.body"})",
      R"(Unsupported request {"type":"sql.query"})",
      "Unsupported request {}",
      R"(Unsupported request "s")",
      "Unsupported request 1",
      "Unsupported request null",
      "Unsupported request []",
      R"(Unsupported request {"path":"a.b","type":"k8s.configmap"})",
  };
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(std::get<K8sCollectRequest>(d->agent->collect_requests.at(0)).path,
            (ConfigMapPath{"x", "y"}));
}

TEST(ConfigMapPath, Parse) {
  EXPECT_EQ(ConfigMapPath::parse("name.key"), (ConfigMapPath{"name", "key"}));
  EXPECT_EQ(ConfigMapPath::parse("name.very.long.key"), (ConfigMapPath{"name", "very.long.key"}));
  EXPECT_EQ(ConfigMapPath::parse("a..b"), (ConfigMapPath{"a", ".b"}));
  EXPECT_EQ(ConfigMapPath::parse("name.very.long.key")->to_string(), "name.very.long.key");
  for (const std::string_view bad : {".key", "name.", "name", ".", ""}) {
    EXPECT_EQ(ConfigMapPath::parse(bad).error().message(),
              "Paths must contain at least two segments separated by '.'")
        << bad;
  }
}

TEST(ConfigMapPath, K8sReadingFailures) {
  const auto read = [](std::string_view text) -> std::string {
    auto content = json::parse_content(text);
    auto split =
        json::read_internally_tagged(*content, "type", "internally tagged enum K8sCollectRequest");
    if (!split) {
      return split.error().message();
    }
    auto r = read_k8s_collect_request(split->tag, split->rest);
    return r ? k8s_collect_request_text(*r) : r.error().message();
  };
  EXPECT_EQ(read(R"({"type": "k8s.configmap", "path": "settings"})"),
            "Couldn't convert settings to valid ConfigMapPath: Paths must contain at least two "
            "segments separated by '.'");
  EXPECT_EQ(read(R"({"type": "k8s.configmap", "path": 5})"),
            "invalid type: integer `5`, expected a string with segments delimited by '.', like "
            "'name.key' or 'name.very.long.key'");
  EXPECT_EQ(read(R"(["k8s.configmap", "a.b"])"), "K8s request for a.b");
  EXPECT_EQ(
      read(R"(["k8s.configmap"])"),
      "invalid length 0, expected struct variant K8sCollectRequest::ConfigMap with 1 element");
  EXPECT_EQ(read(R"({"type": 1, "path": "a.b"})"),
            "invalid value: integer `1`, expected variant index 0 <= i < 1");
  EXPECT_EQ(read(R"({"type": "k8s.configmap", "path": "a.b", "path": "c.d"})"),
            "duplicate field `path`");
  EXPECT_EQ(read(R"("k8s.configmap")"),
            "invalid type: string \"k8s.configmap\", expected internally tagged enum "
            "K8sCollectRequest");
}

TEST(Directive, FromJsonValueAndText) {
  auto value = nlohmann::json::parse(with_target(R"({"action": "forward"})"));
  auto d = AgentProxyDirective::from_json_value(value);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->id, "d1");
  auto bad = AgentProxyDirective::from_json_value(nlohmann::json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), DirectiveError::Kind::kJson);
  EXPECT_EQ(bad.error().message(), "missing field `version` at line 1 column 2");
  EXPECT_EQ(AgentProxyDirective::from_json_text("[").error().message(),
            "EOF while parsing a list at line 1 column 1");
  EXPECT_EQ(DirectiveError::invalid("m").message(), "m");
}

TEST(Directive, NestingLimit) {
  const auto nested = [](int n) {
    return std::string(static_cast<std::size_t>(n), '[') +
           std::string(static_cast<std::size_t>(n), ']');
  };
  // The directive, the target workload and "x" under it: 2 + 125 levels read.
  EXPECT_EQ(problem(with_target(R"({"action": "forward", "x": )" + nested(125) + "}")), "<ok>");
  EXPECT_EQ(problem(with_target(R"({"action": "forward", "x": )" + nested(126) + "}")),
            "recursion limit exceeded");
}

}  // namespace
}  // namespace kestro::directive
