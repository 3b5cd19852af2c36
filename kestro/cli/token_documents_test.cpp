#include "kestro/cli/token_documents.hpp"

#include <gtest/gtest.h>

namespace kestro::cli {
namespace {

TEST(TokenResponseDocument, ReadsTheFourKeysInAnyOrderAndSkipsOthers) {
  auto read = read_token_response(
      R"( {"scope":"s","refresh_token":{"x":[1]},"token_type":"Bearer","expires_in":3600,)"
      R"("access_token":"tok","id_token":null} )");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (TokenResponse{"tok", 3600, "Bearer", "s"}));
  EXPECT_EQ(read_token_response(R"(["tok",-5,"Bearer","s"])")->expires_in, -5);
}

TEST(TokenResponseDocument, FailureTexts) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"t","expires_in":1,"token_type":"b"})",
       "missing field `scope` at line 1 column 52"},
      {R"({"access_token":"t","token_type":"b"})",
       "missing field `expires_in` at line 1 column 37"},
      {R"({"access_token":"t","access_token":"u"})",
       "duplicate field `access_token` at line 1 column 21"},
      {R"(["t",1])",
       "invalid length 2, expected struct TokenResponse with 4 elements at line 1 column 7"},
      {R"("t")", "invalid type: string \"t\", expected struct TokenResponse at line 1 column 1"},
      {R"({"access_token":"t","expires_in":1,"token_type":"b","scope":"s"} x)",
       "trailing characters at line 1 column 66"},
  };
  for (const auto& c : cases) {
    auto read = read_token_response(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().message(), c.message) << c.body;
  }
  for (const std::string& body : std::vector<std::string>{
           R"({"access_token":"t","expires_in":3600.0,"token_type":"b","scope":"s"})",
           R"({"access_token":"t","expires_in":"3600","token_type":"b","scope":"s"})",
           R"({"access_token":null,"expires_in":1,"token_type":"b","scope":"s"})",
           R"({"access_token":"t","expires_in":9223372036854775808,"token_type":"b","scope":"s"})",
           "", "{", std::string(200, '[')}) {
    auto read = read_token_response(body);
    ASSERT_FALSE(read) << body;
    EXPECT_NE(read.error().message().find(" at line "), std::string::npos) << body;
  }
}

TEST(TokenErrorDocument, ReadsErrorAndIgnoresDescription) {
  EXPECT_EQ(
      read_token_error_response(R"({"error":"invalid_client","error_description":"x"})")->error,
      "invalid_client");
  EXPECT_EQ(read_token_error_response(R"(["e"])")->error, "e");
  EXPECT_FALSE(read_token_error_response(R"({"error":null})"));
  EXPECT_EQ(
      read_token_error_response("[]").error().message(),
      "invalid length 0, expected struct TokenErrorResponse with 1 element at line 1 column 2");
  EXPECT_FALSE(read_token_error_response(""));
}

}  // namespace
}  // namespace kestro::cli
