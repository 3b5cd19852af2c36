#include "kestro/proxy/resolvers/credential_substitution.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kestro::proxy::resolvers {
namespace {

using controlplane::Credential;
using directive::AgentProxyDirectiveFiltersInjectUsernamePassword;
using types::BodyFilter;
using types::HeaderFilter;
using types::QueryParamFilter;
using types::Resolvable;
using Names = std::vector<std::string>;
using Credentials = std::vector<Credential>;

HeaderFilter header(std::string value) { return {"X-Key", std::move(value)}; }

// The names the filters hold, as texts.
template <class Filter>
Names filter_variables(const std::vector<Filter>& filters,
                       void (*append)(const std::vector<Filter>&, NameViews&)) {
  NameViews names;
  append(filters, names);
  return Names(names.begin(), names.end());
}
Names header_filter_variables(const std::vector<HeaderFilter>& filters) {
  return filter_variables(filters, &append_header_filter_variables);
}
Names query_param_filter_variables(const std::vector<QueryParamFilter>& filters) {
  return filter_variables(filters, &append_query_param_filter_variables);
}
Names body_filter_variables(const std::vector<BodyFilter>& filters) {
  return filter_variables(filters, &append_body_filter_variables);
}

TEST(CredentialSubstitution, NamesAreEveryReferenceInOrderWithDuplicatesKept) {
  const std::vector<HeaderFilter> headers{header("Bearer $A"), header("plain"), header("$A:$B"),
                                          header("$A")};
  EXPECT_EQ(header_filter_variables(headers), (Names{"A", "A", "B", "A"}));
  const std::vector<QueryParamFilter> params{{"key", "$Q1"}, {"other", "x$Q2-y"}};
  EXPECT_EQ(query_param_filter_variables(params), (Names{"Q1", "Q2"}));
  const std::vector<BodyFilter> body{{std::nullopt}, {"$B1"}, {"literal"}};
  EXPECT_EQ(body_filter_variables(body), (Names{"B1"}));
  EXPECT_EQ(header_filter_variables({header("$ alone"), header("no reference")}), Names{});

  struct Login {
    std::optional<std::string> username;
    std::string password;
    Names names;
  };
  const std::vector<Login> logins{{"$USER", "$PASS", {"USER", "PASS"}},
                                  {std::nullopt, "pre$PASS", {"PASS"}},
                                  {"admin", "$PASS", {"PASS"}},
                                  {"$USER", "secret", {"USER"}},
                                  {"admin", "secret", {}}};
  for (const auto& login : logins) {
    EXPECT_EQ(username_and_password_variables({login.username, login.password}), login.names)
        << login.password;
  }
}

TEST(CredentialSubstitution, NamesAreTheLongestRunsOfUnicodeWordCharacters) {
  struct Case {
    std::string value;
    Names names;
  };
  const std::vector<Case> cases{
      {"$A_b9-$c", {"A_b9", "c"}},
      {"$$A $", {"A"}},
      {"a$_.$ $-", {"_"}},
      {"$\xc3\xa9t\xc3\xa9 x", {"\xc3\xa9t\xc3\xa9"}},  // letters beyond ASCII
      {"$ab\xc3\xa9-$c", {"ab\xc3\xa9", "c"}},          // a run that leaves ASCII
      {"$a\xcc\x81"
       "b",
       {"a\xcc\x81"
        "b"}},                                      // a combining mark
      {"$\xd9\xa1\xd9\xa2", {"\xd9\xa1\xd9\xa2"}},  // other decimal digits
      {"$a\xe2\x80\xbf"
       "b",
       {"a\xe2\x80\xbf"
        "b"}},                           // a connector
      {"$a\xe2\x82\xac$b", {"a", "b"}},  // a currency sign ends it
      {"\xc3\xa9$\xe2\x82\xac$b\xff$c", {"b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header_filter_variables({header(c.value)}), c.names) << c.value;
  }

  std::vector<HeaderFilter> filters{header("<$\xc3\xa9t\xc3\xa9|$a\xe2\x82\xac|$$b>")};
  ASSERT_TRUE(resolve_header_filter_variables(
      filters, {{"\xc3\xa9t\xc3\xa9", "1"}, {"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(filters[0].field_value, "<1|2\xe2\x82\xac|$3>");
}

TEST(CredentialSubstitution, HeaderValuesGetEachReferenceReplacedByItsOwnCredential) {
  struct Case {
    std::string name;
    std::vector<std::string> values;
    Credentials credentials;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"prefix kept", {"Bearer $A"}, {{"A", "tok"}}, {"Bearer tok"}},
      {"one credential serves two filters, the first of its name wins",
       {"$A", "x-$A"},
       {{"A", "one"}, {"A", "two"}},
       {"one", "x-one"}},
      {"two references, two credentials",
       {"$A and $B!"},
       {{"B", "bee"}, {"A", "ay"}},
       {"ay and bee!"}},
      {"values are inserted literally and never searched again",
       {"$A$B"},
       {{"A", "$B$$1"}, {"B", "\\0"}},
       {"$B$$1\\0"}},
      {"a value without references stays", {"plain $"}, {}, {"plain $"}},
  };
  for (const auto& c : cases) {
    std::vector<HeaderFilter> filters;
    for (const auto& value : c.values) filters.push_back(header(value));
    ASSERT_TRUE(resolve_header_filter_variables(filters, c.credentials)) << c.name;
    std::vector<std::string> values;
    for (const auto& filter : filters) values.push_back(filter.field_value);
    EXPECT_EQ(values, c.expected) << c.name;
  }
}

TEST(CredentialSubstitution, FilterFailuresNameTheVariableAndStopTheWalk) {
  // The first filter is filled before the second fails; the caller drops the copy.
  std::vector<HeaderFilter> headers{header("$A"), header("$A $MISSING"), header("$A")};
  EXPECT_EQ(resolve_header_filter_variables(headers, {{"A", "1"}}).error(),
            "Couldn't find credential for header filter variable: MISSING");
  EXPECT_EQ(headers[0].field_value, "1");
  EXPECT_EQ(headers[1].field_value, "$A $MISSING");
  EXPECT_EQ(headers[2].field_value, "$A");

  std::vector<QueryParamFilter> params{{"k", "$Q"}};
  EXPECT_EQ(resolve_query_param_filter_variables(params, {{"A", "1"}}).error(),
            "Couldn't find credential for query param filter variable: Q");
  std::vector<BodyFilter> body{{std::nullopt}, {"$B"}};
  EXPECT_EQ(resolve_body_filter_variables(body, {}).error(),
            "Couldn't find credential for body filter variable: B");

  const std::string not_received = "Credential \"A\" not received from the backend.";
  std::vector<HeaderFilter> valueless{header("$A")};
  EXPECT_EQ(resolve_header_filter_variables(valueless, {{"A", std::nullopt}}).error(),
            not_received);
  params = {{"k", "$A"}};
  EXPECT_EQ(resolve_query_param_filter_variables(params, {{"A", std::nullopt}}).error(),
            not_received);
  body = {{"$A"}};
  EXPECT_EQ(resolve_body_filter_variables(body, {{"A", std::nullopt}}).error(), not_received);

  body = {{std::nullopt}, {"{\"k\":\"$A\"}"}};
  ASSERT_TRUE(resolve_body_filter_variables(body, {{"A", "v"}}));
  EXPECT_EQ(body[0].value, std::nullopt);
  EXPECT_EQ(body[1].value, "{\"k\":\"v\"}");
}

TEST(CredentialSubstitution, UsernameAndPasswordAreReplacedWhole) {
  struct Case {
    std::string name;
    AgentProxyDirectiveFiltersInjectUsernamePassword section;
    Credentials credentials;
    std::optional<std::string> username;
    std::string password;
  };
  const std::vector<Case> cases{
      {"prefix dropped", {"$U", "pre$P"}, {{"U", "alice"}, {"P", "pw"}}, "alice", "pw"},
      {"same name twice: the first fills the password, the second the user name",
       {"$S", "$S"},
       {{"S", "first"}, {"S", "second"}},
       "second",
       "first"},
      {"no credential for the user name", {"$U", "$P"}, {{"P", "pw"}}, "$U", "pw"},
      {"no user name", {std::nullopt, "$P"}, {{"X", "unused"}, {"P", "pw"}}, std::nullopt, "pw"},
      {"an inserted value is not taken for a reference",
       {"$U", "$P"},
       {{"P", "$U"}, {"U", "alice"}},
       "alice",
       "$U"},
  };
  for (auto c : cases) {
    ASSERT_TRUE(resolve_username_and_password(c.section, c.credentials)) << c.name;
    EXPECT_EQ(c.section.username, c.username) << c.name;
    EXPECT_EQ(c.section.password, c.password) << c.name;
  }

  AgentProxyDirectiveFiltersInjectUsernamePassword section{"$U", "$P"};
  EXPECT_EQ(resolve_username_and_password(section, {{"U", std::nullopt}}).error(),
            "Credential \"U\" not received from the backend.");
}

types::AwsSignature signature(std::string access, std::string secret, std::string session) {
  types::AwsSignature aws;
  aws.access_key_id = types::resolvable_from_string(std::move(access));
  aws.secret_access_key = types::resolvable_from_string(std::move(secret));
  aws.session_token = types::resolvable_from_string(std::move(session));
  return aws;
}

TEST(CredentialSubstitution, AwsSigningParts) {
  auto aws = signature("$AK", "$SK", "$ST");
  ASSERT_TRUE(resolve_aws_signing_parts(aws, {{"ST", "st"}, {"AK", "ak"}, {"SK", "sk"}}));
  EXPECT_EQ(aws.access_key_id, Resolvable::resolved("ak"));
  EXPECT_EQ(aws.secret_access_key, Resolvable::resolved("sk"));
  EXPECT_EQ(aws.session_token, Resolvable::resolved("st"));

  // Each credential serves one part: a name used twice needs two credentials.
  aws = signature("$K", "$K", "$ST");
  ASSERT_TRUE(resolve_aws_signing_parts(aws, {{"K", "k1"}, {"K", "k2"}, {"ST", "st"}}));
  EXPECT_EQ(aws.access_key_id, Resolvable::resolved("k1"));
  EXPECT_EQ(aws.secret_access_key, Resolvable::resolved("k2"));

  struct Case {
    types::AwsSignature aws;
    Credentials credentials;
    std::string error;
  };
  const std::vector<Case> failures{
      {signature("$K", "$K", "$ST"),
       {{"K", "k1"}, {"ST", "st"}},
       "Error resolving secret key: Missing credential when trying to resolve variable"},
      {signature("$AK", "$SK", "$ST"),
       {{"AK", std::nullopt}, {"SK", "sk"}, {"ST", "st"}},
       "Error resolving access key id: Credential to replace variable with is unresolved"},
      {signature("$AK", "$SK", "literal"),
       {{"AK", "ak"}, {"SK", "sk"}},
       "Error resolving session token: Tried to resolve an already resolved variable"},
  };
  for (auto c : failures) {
    EXPECT_EQ(resolve_aws_signing_parts(c.aws, c.credentials).error(), c.error);
  }
}

}  // namespace
}  // namespace kestro::proxy::resolvers
