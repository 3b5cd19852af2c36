#include "kestro/cli/errors.hpp"

#include <gtest/gtest.h>

namespace kestro::cli {
namespace {

directive::AgentProxyDirective policy(std::optional<std::string> message,
                                      std::optional<std::optional<std::string>> client_id,
                                      std::optional<std::string> server_id) {
  directive::AgentProxyDirective p;
  if (message) p.error = directive::ErrorMessage{*message};
  if (client_id) {
    p.client_workload = directive::ClientWorkload{};
    p.client_workload->id = *client_id;
  }
  p.server_workload.id = std::move(server_id);
  return p;
}

TEST(PolicyMatchErrorMessage, Table) {
  struct Case {
    directive::AgentProxyDirective policy;
    std::string text;
  };
  const std::vector<Case> cases = {
      {policy("No matching policy", std::optional<std::string>("c1"), "s1"),
       "Error matching access policy. No matching policy. Matched client workload ID: c1. "
       "Matched server workload ID: s1."},
      {policy("No matching policy", std::nullopt, "s1"),
       "Error matching access policy. No matching policy. Matched server workload ID: s1."},
      {policy("Ends.", std::optional<std::optional<std::string>>(std::nullopt), std::nullopt),
       "Error matching access policy. Ends.."},
      {policy("m", std::optional<std::string>(""), std::nullopt),
       "Error matching access policy. m. Matched client workload ID: ."},
      {policy("", std::nullopt, "s"),
       "Error matching access policy. Matched server workload ID: s."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy_match_error_message(kPolicyMatchPrefix, c.policy), c.text);
  }
}

TEST(ErrorContexts, ComposeTheFailureLine) {
  auto client_id = types::parse_client_id("kestro:st:tn:identity:oidc_id_token:u-1");
  ASSERT_TRUE(client_id);
  core::Error inner = core::Error("root").context("middle");
  EXPECT_EQ(oidc_token_context(inner, *client_id).failure_line(),
            "Could not obtain OIDC token to authenticate as "
            "kestro:st:tn:identity:oidc_id_token:u-1: middle: root");
  EXPECT_EQ(client_id_parse_context(core::Error("M")).failure_line(),
            "Failed to parse client ID: M");
}

}  // namespace
}  // namespace kestro::cli
