#include "kestro/controlplane/credential_records.hpp"

#include <gtest/gtest.h>

namespace kestro::controlplane {
namespace {

TEST(CredentialsResponseJson, ReadsTheAnswer) {
  EXPECT_EQ(parse_credentials_response(R"({"version":"1.0.0","credentials":[]})"),
            (CredentialsResponseJson{"1.0.0", {}}));
  const CredentialsResponseJson ab{"2", {{"a", "x"}, {"b", std::nullopt}}};
  EXPECT_EQ(parse_credentials_response(
                R"({"version":"2","credentials":[{"name":"a","value":"x"},{"name":"b"}]})"),
            ab);
  EXPECT_EQ(
      parse_credentials_response(
          "{\"credentials\":[{\"value\":\"x\",\"name\":\"a\"},{\"name\":\"b\",\"value\":null}],"
          "\"version\":\"2\"}\n\t "),
      ab);
  EXPECT_EQ(parse_credentials_response(R"({"version":"1.0.0","credentials":[],"extra":{"k":1}})"),
            (CredentialsResponseJson{"1.0.0", {}}));
  // The array form of the record.
  EXPECT_EQ(parse_credentials_response(R"(["1.0.0",[["a","x"]]])"),
            (CredentialsResponseJson{"1.0.0", {{"a", "x"}}}));
}

TEST(CredentialsResponseJson, Failures) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({})", "missing field `version` at line 1 column 2"},
      {R"({"version":"1"})", "missing field `credentials` at line 1 column 15"},
      {R"({"version":"1","credentials":[{"value":"x"}]})",
       "missing field `name` at line 1 column 43"},
      {R"({"version":"1","credentials":[{"name":"a","value":"x","value":"y"}]})",
       "duplicate field `value` at line 1 column 55"},
      {R"({"version":"1","credentials":[{"name":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 39"},
      {R"({"version":"1","credentials":{}})",
       "invalid type: map, expected a sequence at line 1 column 30"},
      {R"({"version":"1","credentials":[]} {})", "trailing characters at line 1 column 34"},
      {R"([])",
       "invalid length 0, expected struct CredentialsResponseJson with 2 elements at line 1 column "
       "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_credentials_response(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
}

TEST(CredentialsResponseJson, DebugFormRedactsValues) {
  CredentialsResponseJson response{"1", {{"db", "hunter2"}, {"none", std::nullopt}}};
  EXPECT_EQ(::testing::PrintToString(response),
            "CredentialsResponseJson { version: \"1\", credentials: [Credential { name: \"db\", "
            "value: <redacted> }, Credential { name: \"none\", value: None }] }");
}

}  // namespace
}  // namespace kestro::controlplane
