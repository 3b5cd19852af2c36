#include "kestro/types/cusp_function.hpp"

#include <gtest/gtest.h>

#include "kestro/json/reader.hpp"

namespace kestro::types {
namespace {

const std::string kParts =
    R"({"method": "POST", "host": "127.0.0.1", "port": 8443, "path": "/token", "tls": true,
        "timeoutConnect": 5, "timeout": 30, "headers": [{"Accept": "application/json"}],
        "queryParams": [{"a": "1"}], "template": {"type": "json", "data": {"b": 1, "a": [2.50]}},
        "httpInjectFilters": {"body": [{"path": "a", "value": "$S", "action": "replace"}]}})";
const std::string kQuery =
    R"({"fieldTemplate": "$PROXY_TOKEN",
        "valueCollect": {"type": "http.body", "format": "json", "path": "access_token"},
        "cacheWith": {"type": "http.body", "format": "json", "path": "expires_in"}})";
const std::string kData =
    R"({"httpRequest": )" + kParts + R"(, "responseQuery": [)" + kQuery + "]}";

json::Result<CuspFunction> parse(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) { return read_cusp_function(r); });
}

std::string failure(std::string_view text) {
  auto r = parse(text);
  return r ? "<ok>" : r.error().problem();
}

TEST(CuspFunction, ReadsTagAndDataInEitherOrder) {
  auto type_first = parse(R"({"note": 1, "type": "credential", "data": )" + kData + "}");
  ASSERT_TRUE(type_first) << type_first.error().message();
  auto data_first =
      parse(R"({"data": )" + kData + R"(, "note": [{}], "type": {"credential": null}})");
  ASSERT_TRUE(data_first) << data_first.error().message();
  EXPECT_EQ(*type_first, *data_first);
  auto array = parse(R"(["credential", )" + kData + "]");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, *type_first);

  const auto& f = std::get<CredentialFunction>(*type_first);
  EXPECT_EQ(cusp_function_text(*type_first), "credential function to 127.0.0.1:8443");
  const auto& parts = f.http_request_parts;
  EXPECT_EQ(parts.method, HttpMethod::kPost);
  EXPECT_EQ(parts.path, "/token");
  EXPECT_EQ(parts.timeout, 30u);
  EXPECT_EQ(parts.headers.at(0),
            (std::pair<std::string, std::string>{"Accept", "application/json"}));
  EXPECT_EQ(parts.template_.data.dump(), R"({"a":[2.5],"b":1})");
  ASSERT_TRUE(parts.http_inject_filters);
  EXPECT_EQ(parts.http_inject_filters->body_filters.at(0).value, "$S");
  ASSERT_EQ(f.response_query.size(), 1u);
  EXPECT_EQ(f.response_query[0].value_collect, HttpCollectRequest(BodyAsJson{{{"access_token"}}}));
}

TEST(CuspFunction, Failures) {
  const auto with_parts = [](std::string_view replace_from, std::string_view replace_to) {
    std::string parts = kParts;
    parts.replace(parts.find(replace_from), replace_from.size(), replace_to);
    return R"({"type": "credential", "data": {"httpRequest": )" + parts +
           R"(, "responseQuery": []}})";
  };
  const struct {
    std::string text;
    std::string_view problem;
  } cases[] = {
      {R"("credential")",
       "invalid type: string \"credential\", expected adjacently tagged enum "
       "CuspFunction"},
      {"null", "invalid type: null, expected adjacently tagged enum CuspFunction"},
      {R"({"type": "credential"})", "missing field `data`"},
      {R"({"data": {}})", "missing field `type`"},
      {"{}", "missing field `type`"},
      {R"({"type": "credential", "type": "credential"})", "duplicate field `type`"},
      {R"({"data": {}, "data": {}, "type": "credential"})", "duplicate field `data`"},
      {R"({"type": "Credential", "data": {]})",
       "unknown variant `Credential`, expected `credential`"},
      {R"({"data": {]}, "type": "Credential"})", "key must be a string"},
      {R"({"data": {}, "type": "Credential"})",
       "unknown variant `Credential`, expected `credential`"},
      {R"({"data": {"responseQuery": []}, "type": "credential"})", "missing field `httpRequest`"},
      {R"(["credential"])", "invalid length 1, expected adjacently tagged enum CuspFunction"},
      {R"({"type": "credential", "data": {"httpRequest": )" + kParts + R"(, "responseQuery": {}}})",
       "invalid type: map, expected a sequence"},
      {with_parts(R"("method": "POST", )", ""), "missing field `method`"},
      {with_parts(R"("tls": true)", R"("tls": null)"), "invalid type: null, expected a boolean"},
      {with_parts(R"("tls": true,)", ""), "missing field `tls`"},
      {with_parts(R"("timeoutConnect": 5,)", ""), "missing field `timeoutConnect`"},
      {with_parts(R"("port": 8443)", R"("port": 65536)"),
       "invalid value: integer `65536`, expected u16"},
      {with_parts(R"("port": 8443)", R"("port": -1)"), "invalid value: integer `-1`, expected u16"},
      {with_parts(R"("port": 8443)", R"("port": 443.0)"),
       "invalid type: floating point `443.0`, expected u16"},
      {with_parts(R"("timeout": 30)", R"("timeout": -1)"),
       "invalid value: integer `-1`, expected u64"},
      {with_parts(R"("timeout": 30)", R"("timeout": 18446744073709551616)"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {with_parts(R"([{"Accept": "application/json"}])",
                  R"([{"Accept": "application/json", "content-type": "text/plain"}])"),
       "Header must have exactly one key-value pair, but it has 2"},
      {with_parts(R"([{"Accept": "application/json"}])", "[{}]"),
       "Header must have exactly one key-value pair, but it has 0"},
      {with_parts(R"([{"Accept": "application/json"}])", R"([{"A": 1}])"),
       "invalid type: integer `1`, expected a string"},
      {with_parts(R"("method": "POST")", R"("method": "post")"),
       "unknown variant `post`, expected one of `GET`, `HEAD`, `POST`, `PUT`, `DELETE`, "
       "`CONNECT`, `OPTIONS`, `TRACE`, `PATCH`"},
      {with_parts(R"({"type": "json", "data": {"b": 1, "a": [2.50]}})", R"({"type": "json"})"),
       "missing field `data`"},
      {with_parts(R"({"type": "json", "data": {"b": 1, "a": [2.50]}})", R"({"data": 1})"),
       "missing field `type`"},
      {with_parts(R"({"type": "json", "data": {"b": 1, "a": [2.50]}})",
                  R"({"type": "xml", "data": 1})"),
       "unknown variant `xml`, expected `json`"},
      {with_parts(R"({"type": "json", "data": {"b": 1, "a": [2.50]}})",
                  R"({"type": 1, "data": 1})"),
       "invalid type: integer `1`, expected variant identifier"},
      {with_parts(R"({"type": "json", "data": {"b": 1, "a": [2.50]}})", R"("json")"),
       "invalid type: string \"json\", expected internally tagged enum HttpBodyTemplate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.text), c.problem) << c.text;
  }
}

TEST(CuspFunction, BufferedDataFollowsItsOwnRules) {
  const auto data_first = [](std::string_view template_text) {
    std::string parts = kParts;
    const std::string_view from = R"({"type": "json", "data": {"b": 1, "a": [2.50]}})";
    parts.replace(parts.find(from), from.size(), template_text);
    return failure(R"({"data": {"httpRequest": )" + parts +
                   R"(, "responseQuery": []}, "type": "credential"})");
  };
  EXPECT_EQ(data_first(R"({"data": null, "type": "json"})"), "<ok>");
  EXPECT_EQ(data_first(R"({"type": 0, "data": null})"), "<ok>");
  EXPECT_EQ(data_first(R"({"type": 1, "data": null})"),
            "invalid value: integer `1`, expected variant index 0 <= i < 1");
}

TEST(CuspFunction, OptionalMembers) {
  auto r = parse(R"({"type": "credential", "data": {"httpRequest": {"method": "GET", "host": "h",
      "port": 0, "path": null, "tls": false, "timeoutConnect": 0, "timeout": 0, "headers": [],
      "queryParams": [{}], "template": {"data": null, "type": "json"}, "httpInjectFilters": null},
      "responseQuery": []}})");
  ASSERT_TRUE(r) << r.error().message();
  const auto& parts = std::get<CredentialFunction>(*r).http_request_parts;
  EXPECT_EQ(parts.path, std::nullopt);
  EXPECT_EQ(parts.query_params, std::vector<StringMap>{StringMap{}});
  EXPECT_TRUE(parts.template_.data.is_null());
  EXPECT_EQ(parts.http_inject_filters, std::nullopt);
}

}  // namespace
}  // namespace kestro::types
