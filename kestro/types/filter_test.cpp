#include "kestro/types/filter.hpp"

#include <gtest/gtest.h>

#include "kestro/json/content_reader.hpp"
#include "kestro/json/reader.hpp"
#include "kestro/testing/types/debug_forms.hpp"

namespace kestro::types {
namespace {

json::Result<AgentProxyDirectiveFiltersInjectHTTP> parse_inject(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) { return read_inject_http(r); });
}

std::string inject_failure(std::string_view text) {
  auto r = parse_inject(text);
  return r ? "<ok>" : r.error().message();
}

TEST(InjectFilters, ReadsFilterObjects) {
  auto section = parse_inject(R"({
    "headers": [{"action": "replace", "Authorization": "Bearer $CREDENTIAL"}],
    "queryParameters": [{"key": "$KEY", "action": "delete"}],
    "body": [{"action": "delete", "path": "a.b"},
             {"action": "delete", "path": "a", "value": "x"},
             {"action": "delete", "path": "a", "x": "y"},
             {"action": "replace", "path": "data.PASSWORD", "value": "$PASSWORD"}],
    "contentType": "application/json",
    "match": {"type": "path", "value": "/login"},
    "unknown": [1, {"x": null}]
  })");
  ASSERT_TRUE(section) << section.error().message();
  ASSERT_EQ(section->header_filters.size(), 1u);
  EXPECT_EQ(section->header_filters[0],
            (HeaderFilter{"Authorization", "Bearer $CREDENTIAL", InjectAction::kReplace}));
  EXPECT_EQ(section->query_param_filters[0],
            (QueryParamFilter{"key", "$KEY", InjectAction::kDelete}));
  ASSERT_EQ(section->body_filters.size(), 4u);
  EXPECT_EQ(section->body_filters[0], (BodyFilter{std::nullopt, InjectAction::kDelete, "a.b"}));
  EXPECT_EQ(section->body_filters[1].value, std::nullopt);
  EXPECT_EQ(section->body_filters[2], (BodyFilter{std::nullopt, InjectAction::kDelete, "a"}));
  EXPECT_EQ(section->body_filters[3].value, "$PASSWORD");
  EXPECT_EQ(section->content_type, "application/json");
  EXPECT_EQ(section->match_filter.at("value"), "/login");
  EXPECT_EQ(section->signature, std::nullopt);

  auto empty = parse_inject("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, AgentProxyDirectiveFiltersInjectHTTP{});
}

TEST(InjectFilters, ReadFailures) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"({"headers": [{"Authorization": "k", "Other": "v"}]})",
       "HeaderFilter is missing 'action' field at line 1 column 50"},
      {R"({"headers": [{"action": "replace"}]})",
       "Filter has the wrong number of fields, expected 2, found 1 at line 1 column 35"},
      {R"({"headers": [{"action": "Replace", "h": "v"}]})",
       "Invalid inject action: 'Replace' at line 1 column 45"},
      {R"({"queryParameters": [{"a": "1", "b": "2"}]})",
       "QueryParamFilter is missing 'action' field at line 1 column 42"},
      {R"({"body": [{"action": "replace", "path": "a"}]})",
       "BodyFilter is missing 'value' field at line 1 column 45"},
      {R"({"body": [{"action": "replace", "value": "x"}]})",
       "BodyFilter is missing 'path' field at line 1 column 46"},
      {R"({"body": [{"path": "a", "value": "x"}]})",
       "BodyFilter is missing 'action' field at line 1 column 38"},
      {R"({"body": [{"action": "delete", "path": "a", "value": "x", "y": "z"}]})",
       "Filter has the wrong number of fields, expected 2-3, found 4 at line 1 column 68"},
      {R"({"headers": [{"action": 1, "h": "v"}]})",
       "invalid type: integer `1`, expected a string at line 1 column 25"},
      {R"({"headers": ["x"]})", "invalid type: string \"x\", expected a map at line 1 column 14"},
      {R"({"headers": null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"match": null})", "invalid type: null, expected a map at line 1 column 11"},
      {R"({"headers": [], "headers": []})", "duplicate field `headers` at line 1 column 17"},
      {R"({"signature": "aws"})",
       "invalid type: unit variant, expected struct variant at line 1 column 15"},
      {R"({"signature": {"aws": {"version": "4", "serviceName": "s3", "region": "r",
           "accessKeyId": "$A", "secretAccessKey": "$B"}}})",
       "missing field `sessionToken` at line 2 column 56"},
      {R"({"signature": {"aws": {"version": "V4"}}})",
       "unknown variant `V4`, expected `4` or `4a` at line 1 column 35"},
      {R"({"signature": {"gcp": {}}})",
       "unknown variant `gcp`, expected `aws` at line 1 column 16"},
      {R"({"signature": {"aws": null}})",
       "invalid type: null, expected struct variant SignatureKind::Aws at line 1 column 23"},
      // Array form: lists and the match map may be left off, content type and signature not.
      {R"([[], []])",
       "invalid length 2, expected struct AgentProxyDirectiveFiltersInjectHTTP with 6 elements "
       "at line 1 column 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inject_failure(c.text), c.message) << c.text;
  }
}

TEST(InjectFilters, ArrayFormAndSignature) {
  auto section = parse_inject(R"([[{"h": "v", "action": "replace"}], [], "text/plain", [], {},
      {"aws": {"version": "4a", "serviceName": "execute-api", "region": "eu-west-1",
               "accessKeyId": "$KEY_ID", "secretAccessKey": "key$ID", "sessionToken": "$KEY ID"}}])");
  ASSERT_TRUE(section) << section.error().message();
  EXPECT_EQ(section->content_type, "text/plain");
  ASSERT_TRUE(section->signature);
  const auto& aws = std::get<AwsSignature>(*section->signature);
  EXPECT_EQ(aws.version, AwsSignatureVersion::kV4a);
  EXPECT_EQ(aws.service_name.name, "execute-api");
  EXPECT_EQ(aws.access_key_id, Resolvable::unresolved("$KEY_ID"));
  EXPECT_EQ(aws.secret_access_key, Resolvable::resolved("key$ID"));
  EXPECT_EQ(aws.session_token, Resolvable::resolved("$KEY ID"));
  // The debug form shows no resolved key part.
  const std::string debug = debug_string(*section);
  EXPECT_NE(debug.find("Unresolved($KEY_ID)"), std::string::npos);
  EXPECT_EQ(debug.find("key$ID"), std::string::npos);
}

TEST(InjectFilters, BufferedContentReadsTheSame) {
  auto content = json::parse_content(
      R"({"headers": [{"action": "replace", "X": "$V"}], "signature": {"aws": "x"}})");
  ASSERT_TRUE(content);
  json::ContentReader reader(*content);
  EXPECT_EQ(read_inject_http(reader).error().message(),
            "invalid type: string \"x\", expected struct variant");
}

TEST(InjectFilters, FilterMapsRoundTrip) {
  const HeaderFilter h{"Authorization", "Bearer $C", InjectAction::kReplace};
  EXPECT_EQ(header_filter_from_map(header_filter_to_map(h)), h);
  const BodyFilter b{"v", InjectAction::kReplace, "a.b"};
  EXPECT_EQ(body_filter_from_map(body_filter_to_map(b)), b);
}

TEST(CredentialVariables, FindAndKind) {
  EXPECT_EQ(find_variable_reference("Bearer $CREDENTIAL"), "CREDENTIAL");
  EXPECT_EQ(find_variable_reference("$A-$B"), "A");
  EXPECT_EQ(find_variable_reference("x$"), std::nullopt);
  EXPECT_EQ(find_variable_reference("$ x"), std::nullopt);
  EXPECT_EQ(find_variable_reference("user$caf\xc3\xa9!"), "caf\xc3\xa9");

  HeaderFilter del{"h", "$TOKEN", InjectAction::kDelete};
  EXPECT_TRUE(filter_variable_kind(del));  // the action is not consulted
  BodyFilter no_value{std::nullopt, InjectAction::kDelete, "a"};
  EXPECT_FALSE(filter_variable_kind(no_value));
  QueryParamFilter plain{"q", "literal", InjectAction::kReplace};
  EXPECT_FALSE(filter_variable_kind(plain));

  EXPECT_TRUE(is_cusp_function_variable("PROXY_1"));
  EXPECT_FALSE(is_cusp_function_variable("proxy_1"));
  EXPECT_FALSE(is_cusp_function_variable("PROXY"));
}

TEST(CredentialVariables, SubstitutionInsertsCredentialsLiterally) {
  const struct {
    std::string value;
    std::string credential;
    std::string result;
  } cases[] = {
      {"Basic $USER:$PASS", "u", "Basic u:u"},  // one credential per value
      {"$$TOKEN", "s", "$s"},
      {"no reference", "s", "no reference"},
      {"Bearer $CREDENTIAL", "pa$1word", "Bearer pa$1word"},
      {"Bearer $CREDENTIAL", "a$$b", "Bearer a$$b"},
      {"$P", "$0${1}\\1", "$0${1}\\1"},
      {"x$caf\xc3\xa9y z", "C", "xC z"},
  };
  for (const auto& c : cases) {
    HeaderFilter filter{"h", c.value, InjectAction::kReplace};
    const auto kind = filter_variable_kind(filter);
    if (kind) {
      EXPECT_FALSE(filter_variable(*kind).empty());
      substitute_filter_variable(*kind, c.credential);
    }
    EXPECT_EQ(filter.field_value, c.result) << c.value;
  }
  BodyFilter body{"{\"p\": \"$PASSWORD\"}", InjectAction::kReplace, "a"};
  auto kind = filter_variable_kind(body);
  ASSERT_TRUE(kind);
  EXPECT_EQ(filter_variable(*kind), "PASSWORD");
  substitute_filter_variable(*kind, "a$$b");
  EXPECT_EQ(body.value, "{\"p\": \"a$$b\"}");
}

TEST(BodyFilters, ForPath) {
  AgentProxyDirectiveFiltersInjectHTTP section;
  section.body_filters = {BodyFilter{"v", InjectAction::kReplace, "a"}};
  section.match_filter = {{"type", "path"}, {"value", "/login"}};
  EXPECT_TRUE(body_filters_for_path(section, "/login"));
  EXPECT_FALSE(body_filters_for_path(section, "/login/"));
  EXPECT_FALSE(body_filters_for_path(section, "/LOGIN"));
  section.match_filter = {{"type", "header"}, {"value", "x"}};
  EXPECT_TRUE(body_filters_for_path(section, "/anything"));
  section.match_filter = {{"type", "path"}};
  EXPECT_TRUE(body_filters_for_path(section, "/anything"));
  section.body_filters.clear();
  EXPECT_FALSE(body_filters_for_path(section, "/anything"));
}

TEST(BodyFilters, Apply) {
  const struct {
    std::string_view body;
    BodyFilter filter;
    std::string_view result;
  } cases[] = {
      {R"({"a": {"b": 1}})", {"v", InjectAction::kReplace, "a.b"}, R"({"a":{"b":"v"}})"},
      {R"({"a": {}})", {"v", InjectAction::kReplace, "a.b"}, R"({"a":{"b":"v"}})"},
      {R"({"x": 1})", {"v", InjectAction::kReplace, "a.b"}, R"({"x":1})"},
      {R"({"a": 5})", {"v", InjectAction::kReplace, "a.b"}, R"({"a":5})"},
      {R"([1])", {"v", InjectAction::kReplace, "token"}, R"([1])"},
      {R"({"token": [1]})", {"v", InjectAction::kReplace, "token"}, R"({"token":"v"})"},
      {R"({"items": [{"secret": 1}]})",
       {"v", InjectAction::kReplace, "items.0.secret"},
       R"({"items":[{"secret":"v"}]})"},
      {R"({"items": [{"secret": 1}]})",
       {"v", InjectAction::kReplace, "items.00.secret"},
       R"({"items":[{"secret":1}]})"},
      {R"({"a/b": {"c": 1}, "a": {"b": {"c": 2}}})",
       {"v", InjectAction::kReplace, "a/b.c"},
       R"({"a":{"b":{"c":"v"}},"a/b":{"c":1}})"},
      {R"({"a~b": {"c": 1}})", {"v", InjectAction::kReplace, "a~0b.c"}, R"({"a~b":{"c":"v"}})"},
      {R"({"a": {"b": 1, "c": 2}})",
       {std::nullopt, InjectAction::kDelete, "a.b"},
       R"({"a":{"c":2}})"},
      {R"({"a": {"c": 2}})", {std::nullopt, InjectAction::kDelete, "a.b"}, R"({"a":{"c":2}})"},
  };
  for (const auto& c : cases) {
    auto body = nlohmann::json::parse(c.body);
    ASSERT_TRUE(apply_body_filter(c.filter, body)) << c.body;
    EXPECT_EQ(body.dump(), c.result) << c.body << " " << c.filter.path;
  }
  auto body = nlohmann::json::parse(R"({"a": 1})");
  auto r = apply_body_filter(BodyFilter{std::nullopt, InjectAction::kReplace, "a"}, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Body filter is missing its value field");
  EXPECT_EQ(body.dump(), R"({"a":1})");
  EXPECT_EQ(json_pointer_from_path("a.b"), "/a/b");
  EXPECT_EQ(json_pointer_from_path(""), "");
}

}  // namespace
}  // namespace kestro::types
