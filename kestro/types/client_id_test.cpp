#include "kestro/types/client_id.hpp"

#include <gtest/gtest.h>

namespace kestro::types {
namespace {

TEST(ParseClientId, ParsesAndWritesBack) {
  const auto id = parse_client_id("kestro:stack1:tenant1:identity:github_idtoken:1234");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(id->identity, ClientIdentity(GithubIdToken{"1234"}));
  EXPECT_EQ(id->stack, "stack1");
  EXPECT_EQ(id->tenant, "tenant1");
  EXPECT_EQ(id->identity_type, "github_idtoken");
  EXPECT_EQ(id->identity_id, "1234");
  EXPECT_EQ(format_client_id(*id), "kestro:stack1:tenant1:identity:github_idtoken:1234");
}

TEST(ParseClientId, ClassifiesEveryIdentityType) {
  const std::pair<const char*, ClientIdentity> cases[] = {
      {"gcp_idtoken", GcpIdToken{"x"}},       {"gitlab_idtoken", GitlabIdToken{"x"}},
      {"github_idtoken", GithubIdToken{"x"}}, {"terraform_idtoken", TerraformIdToken{"x"}},
      {"oidc_id_token", OidcIdToken{"x"}},
  };
  for (const auto& [type, kind] : cases) {
    const auto id = parse_client_id(std::string("kestro:s:t:identity:") + type + ":x");
    ASSERT_TRUE(id.has_value()) << type;
    EXPECT_EQ(id->identity, kind) << type;
  }
}

TEST(ParseClientId, EdgeCases) {
  struct Case {
    std::string input;
    std::string error;       // empty when the text parses
    std::string written_as;  // the text form of a parsed ID
  };
  const Case cases[] = {
      {"kestro:s:t:identity:github_idtoken:12:34",
       "Malformed client ID. Expected 6 segments. Observed 7 segments: "
       "kestro:s:t:identity:github_idtoken:12:34",
       ""},
      {"", "Malformed client ID. Expected 6 segments. Observed 1 segments: ", ""},
      {"kestro:s:t:identity:gcp_idtoken:", "", "kestro:s:t:identity:gcp_idtoken:"},
      {"Kestro:s:t:identity:github_idtoken:1",
       "Expected 'kestro' client ID prefix. Observed 'Kestro'.", ""},
      // The prefix is checked before the identity type.
      {"other:s:t:identity:nope:1", "Expected 'kestro' client ID prefix. Observed 'other'.", ""},
      {"kestro:s:t:anything:gcp_idtoken:1", "", "kestro:s:t:identity:gcp_idtoken:1"},
      {"kestro:s:t:identity:GCP_IDTOKEN:1", "Unrecognized client identity type: GCP_IDTOKEN", ""},
      {"kestro:s:t:identity: gcp_idtoken:1", "Unrecognized client identity type:  gcp_idtoken", ""},
      {"kestro:::identity:oidc_id_token:", "", "kestro:::identity:oidc_id_token:"},
      {":::::", "Expected 'kestro' client ID prefix. Observed ''.", ""},
  };
  for (const auto& c : cases) {
    const auto id = parse_client_id(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(id.has_value()) << c.input << ": " << id.error().message();
      EXPECT_EQ(format_client_id(*id), c.written_as);
    } else {
      ASSERT_FALSE(id.has_value()) << c.input;
      EXPECT_EQ(id.error().message(), c.error);
      EXPECT_TRUE(id.error().causes().empty());
    }
  }
}

TEST(ClientIdFromParts, ChecksOnlyTheIdentityType) {
  const auto id = client_id_from_parts("a:b", "", "terraform_idtoken", "ws-1");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->identity, ClientIdentity(TerraformIdToken{"ws-1"}));
  EXPECT_EQ(format_client_id(*id), "kestro:a:b::identity:terraform_idtoken:ws-1");

  const auto bad = client_id_from_parts("s", "t", "aws", "1");
  EXPECT_EQ(bad.error().message(), "Unrecognized client identity type: aws");
}

}  // namespace
}  // namespace kestro::types
