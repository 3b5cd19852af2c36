#include "kestro/types/http_data.hpp"

#include <gtest/gtest.h>

#include "kestro/json/content_reader.hpp"
#include "kestro/json/reader.hpp"

namespace kestro::types {
namespace {

TEST(HttpPath, Parse) {
  auto one = parse_http_path("token");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->segments, std::vector<std::string>{"token"});
  auto three = parse_http_path("data.user .id");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->segments, (std::vector<std::string>{"data", "user ", "id"}));
  EXPECT_EQ(http_path_to_string(*three), "data.user .id");
  for (const std::string_view bad : {"", ".a", "a.", "a..b", "."}) {
    auto r = parse_http_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              "HttpPaths must not contain empty segments, but the provided path is '" +
                  std::string(bad) + "'");
  }
}

HttpPath path(std::string_view text) { return *parse_http_path(text); }

TEST(HttpCollectRequest, Validate) {
  using T = HttpRequestType;
  using F = DataFormat;
  const struct {
    HttpCollectRequestUnchecked request;
    std::optional<HttpCollectRequest> result;
    std::string_view failure;
  } cases[] = {
      {{T::kHeader, F::kText, path("x-request-id")}, HeaderAsText{"x-request-id"}, ""},
      {{T::kHeader, F::kJson, path("x-request-id")},
       std::nullopt,
       "Header collect requests must have a text format, but provided format was json"},
      {{T::kHeader, F::kJson, path("a.b")},
       std::nullopt,
       "Expected a single segment for HTTP header collect request, but provided path was a.b"},
      {{T::kBody, F::kJson, path("data.user.id")}, BodyAsJson{path("data.user.id")}, ""},
      {{T::kBody, F::kText, path("a")},
       std::nullopt,
       "Body collect requests must have a json format, but provided format was text"},
      {{T::kBody, F::kJson, HttpPath{}},
       std::nullopt,
       "Non-empty path to data required for valid HTTP collect requests"},
  };
  for (const auto& c : cases) {
    auto r = validate_http_collect_request(c.request);
    if (c.result) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.result);
      EXPECT_EQ(validate_http_collect_request(http_collect_request_to_unchecked(*r)), *r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.failure);
    }
  }
}

TEST(HttpCollectRequest, TextForm) {
  EXPECT_EQ(http_collect_request_text(HeaderAsText{"x-\"id\""}),
            "HeaderAsText(\n    \"x-\\\"id\\\"\",\n)");
  EXPECT_EQ(http_collect_request_text(BodyAsJson{path("data.id")}),
            "BodyAsJson(\n"
            "    HttpPath {\n"
            "        segments: [\n"
            "            \"data\",\n"
            "            \"id\",\n"
            "        ],\n"
            "    },\n"
            ")");
}

TEST(CollectedHttpData, Serialize) {
  const auto header = collected_http_data_new(HeaderAsText{"x-id"}, "v");
  EXPECT_EQ(header.ty, HttpRequestType::kHeader);
  EXPECT_EQ(serialize_collected_http_data(header).dump(),
            R"({"path":"x-id","type":"http.header","value":"v"})");
  const auto body = collected_http_data_new(BodyAsJson{path("a.b")}, std::nullopt);
  EXPECT_EQ(serialize_collected_http_data(body).dump(),
            R"({"path":"a.b","type":"http.body","value":null})");
}

TEST(ExtractJsonAtPath, Values) {
  const auto doc = nlohmann::json::parse(R"({"a": {"s": "x\"y", "n": 1.5, "b": true, "z": null,
      "o": {"y": 1, "x": [1, {"k": 2}]}, "arr": [{"k": 1}]}, "top": 7})");
  const struct {
    std::string_view path;
    std::optional<std::string> value;
  } cases[] = {
      {"a.s", "x\"y"},
      {"a.n", "1.5"},
      {"a.b", "true"},
      {"top", "7"},
      {"a.o", R"({"x":[1,{"k":2}],"y":1})"},
      {"a.z", std::nullopt},
      {"a.missing", std::nullopt},
      {"a.arr.0.k", std::nullopt},
      {"top.x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_json_at_path(doc, path(c.path)), c.value) << c.path;
  }
}

TEST(HeaderPair, ExactlyOneEntry) {
  auto pair = header_pair_from_map({{"Accept", "application/json"}});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, "Accept");
  EXPECT_EQ(header_pair_from_map({}).error().message(),
            "Header must have exactly one key-value pair, but it has 0");
  EXPECT_EQ(header_pair_from_map({{"a", "1"}, {"b", "2"}}).error().message(),
            "Header must have exactly one key-value pair, but it has 2");
}

AwsSignature signature(std::string_view a, std::string_view b, std::string_view c) {
  AwsSignature s;
  s.access_key_id = resolvable_from_string(std::string(a));
  s.secret_access_key = resolvable_from_string(std::string(b));
  s.session_token = resolvable_from_string(std::string(c));
  return s;
}

TEST(Signature, VariablesToResolve) {
  auto names = variables_to_resolve(signature("$A", "$B", "$C"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(variables_to_resolve(signature("$A", "$B", "plain")).error().message(),
            "Variables to resolve was called, but this type already has resolved variables");
}

TEST(Signature, ResolveVariable) {
  std::vector<NamedCredential> creds{{"X", "x-value"}, {"EMPTY", std::nullopt}, {"Z", "z"}};
  Resolvable first = resolvable_from_string("$X");
  Resolvable second = resolvable_from_string("$X");
  ASSERT_TRUE(resolve_variable(first, creds));
  EXPECT_EQ(resolvable_into_option(first), "x-value");
  // The last entry took the place of the used one.
  ASSERT_EQ(creds.size(), 2u);
  EXPECT_EQ(creds[0].name, "Z");
  EXPECT_EQ(resolve_variable(second, creds).error().message(),
            "Missing credential when trying to resolve variable");
  EXPECT_EQ(second, Resolvable::unresolved("$X"));
  Resolvable empty = resolvable_from_string("$EMPTY");
  EXPECT_EQ(resolve_variable(empty, creds).error().message(),
            "Credential to replace variable with is unresolved");
  EXPECT_EQ(creds.size(), 2u);
  EXPECT_EQ(resolve_variable(first, creds).error().message(),
            "Tried to resolve an already resolved variable");
}

std::string read_unchecked(std::string_view text) {
  auto r = json::read_document(
      text, [](json::Reader& reader) { return read_http_collect_request_unchecked(reader); });
  if (!r) {
    return r.error().message();
  }
  return std::string(json_text(r->type)) + " " + std::string(json_text(r->format)) + " " +
         http_path_to_string(r->path);
}

TEST(HttpCollectRequestJson, Read) {
  const struct {
    std::string_view text;
    std::string_view result;
  } cases[] = {
      {R"({"path": "a.b", "extra": [1], "format": "json", "type": "http.body"})",
       "http.body json a.b"},
      {R"(["http.header", {"text": null}, "x"])", "http.header text x"},
      {R"({"type": "http.header"})", "missing field `format` at line 1 column 23"},
      {R"({"format": "text", "path": "x"})", "missing field `type` at line 1 column 31"},
      {R"({"type": "http.header", "type": "http.body"})",
       "duplicate field `type` at line 1 column 25"},
      {R"({"type": "header", "format": "text", "path": "x"})",
       "unknown variant `header`, expected `http.header` or `http.body` at line 1 column 10"},
      {R"({"type": "http.header", "format": "Json", "path": "x"})",
       "unknown variant `Json`, expected `text` or `json` at line 1 column 35"},
      {R"({"type": "http.body", "format": "json", "path": "data..id"})",
       "HttpPaths must not contain empty segments, but the provided path is 'data..id' at line 1 "
       "column 59"},
      {R"(["http.header", "text"])",
       "invalid length 2, expected struct HttpCollectRequestUnchecked with 3 elements at line 1 "
       "column 23"},
      {R"(["http.header", "text", "x", 1])", "trailing characters at line 1 column 30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_unchecked(c.text), c.result) << c.text;
  }
}

TEST(HttpCollectRequestJson, BufferedEnumerationForms) {
  const auto read = [](std::string_view text, bool collect_entry) -> std::string {
    auto content = json::parse_content(text);
    if (!content) {
      return content.error().message();
    }
    json::ContentReader reader(*content, !collect_entry);
    auto r = collect_entry ? read_http_collect_request_unchecked_buffered(*content)
                           : read_http_collect_request_unchecked(reader);
    return r ? std::string(json_text(r->format)) : r.error().message();
  };
  EXPECT_EQ(read(R"({"type": "http.body", "format": {"json": null}, "path": "a"})", true), "json");
  EXPECT_EQ(read(R"({"type": "http.body", "format": {"json": {}}, "path": "a"})", false), "json");
  EXPECT_EQ(read(R"({"type": "http.body", "format": {"json": {}}, "path": "a"})", true),
            "invalid type: map, expected unit");
  EXPECT_EQ(read(R"({"type": "http.body", "format": {"json": 1}, "path": "a"})", false),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read(R"({"type": "http.body", "format": {}, "path": "a"})", false),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read(R"({"type": "http.body", "format": 7, "path": "a"})", false),
            "invalid type: integer `7`, expected string or map");
  EXPECT_EQ(read(R"({"type": "http.body", "format": "json", "path": 1})", false),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read(R"("x")", false),
            "invalid type: string \"x\", expected struct HttpCollectRequestUnchecked");
}

TEST(HttpMethodJson, UpperCaseOnly) {
  const auto read = [](std::string_view text) -> std::string {
    auto r =
        json::read_document(text, [](json::Reader& reader) { return read_http_method(reader); });
    return r ? std::string(http_method_text(*r)) : r.error().message();
  };
  for (const auto name : kHttpMethodNames) {
    EXPECT_EQ(read("\"" + std::string(name) + "\""), name);
  }
  EXPECT_EQ(read(R"({"PATCH": null})"), "PATCH");
  EXPECT_EQ(read(R"("get")"),
            "unknown variant `get`, expected one of `GET`, `HEAD`, `POST`, `PUT`, `DELETE`, "
            "`CONNECT`, `OPTIONS`, `TRACE`, `PATCH` at line 1 column 1");
}

TEST(SignatureJson, BufferedVersionForms) {
  const auto read = [](std::string_view text) -> std::string {
    auto content = json::parse_content(text);
    json::ContentReader reader(*content);
    auto r = read_signature_kind(reader);
    return r ? std::string(display_text(std::get<AwsSignature>(*r).version)) : r.error().message();
  };
  const std::string rest =
      R"(, "serviceName": "s", "region": "r", "accessKeyId": "$A", "secretAccessKey": "$B",
         "sessionToken": "$C"}})";
  EXPECT_EQ(read(R"({"aws": {"version": "4a")" + rest), "V4a");
  EXPECT_EQ(read(R"({"aws": {"version": 4)" + rest),
            "invalid type: integer `4`, expected string or map");
  EXPECT_EQ(read(R"({"aws": {"version": "4A")" + rest),
            "unknown variant `4A`, expected `4` or `4a`");
  EXPECT_EQ(read(R"("aws")"), "invalid type: unit variant, expected struct variant");
}

}  // namespace
}  // namespace kestro::types
