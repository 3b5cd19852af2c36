#include "kestro/cli/subcmd/credentials_get.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>

#include "kestro/core/runtime.hpp"
#include "kestro/net/form.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/controlplane/tokens.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"

namespace kestro::cli::subcmd {
namespace {

namespace asio = boost::asio;
using controlplane::Credential;
using controlplane::connection::Claims;
using controlplane::connection::JwsAlgorithm;
using controlplane::connection::JwtHeader;
using controlplane::connection::KeyKind;
using controlplane::connection::SigningKey;
using controlplane::connection::ValidatedToken;
using kestro::testing::RecordedRequest;
using kestro::testing::ScriptedReply;
using kestro::testing::controlplane::Answer;

constexpr std::string_view kStackDomain = "kestro.cloud";
constexpr std::string_view kIdentityOrigin = "https://tn.id.kestro.cloud";
constexpr std::string_view kClientId = "kestro:stk:tn:identity:oidc_id_token:0d0f3c1e";
constexpr std::string_view kJwksPath = "/.well-known/openid-configuration/jwks";

class FakeTokenSources final : public PlatformTokenSourcing {
 public:
  asio::awaitable<core::Result<std::string>> gcp_identity_token(std::string audience) override {
    audiences.push_back(audience);
    co_return core::Result<std::string>("gcp-token");
  }
  asio::awaitable<core::Result<std::string>> github_actions_token(
      const directive::EnvironmentSnapshot&, std::string audience) override {
    audiences.push_back(audience);
    co_return core::Result<std::string>("github-token");
  }
  asio::awaitable<core::Result<std::string>> terraform_cloud_token(
      const directive::EnvironmentSnapshot&, std::string audience) override {
    audiences.push_back(audience);
    co_return core::fail("no terraform token");
  }
  std::vector<std::string> audiences;
};

class FakeGathering final : public AssessmentGathering {
 public:
  explicit FakeGathering(const kestro::testing::TestHttpServer& server) : server_(server) {}
  asio::awaitable<core::Result<AssessmentDocuments>> gather(
      std::optional<std::string> resource_set_id, const types::ClientId&,
      const IdentityToken& identity_token, const directive::EnvironmentSnapshot&) override {
    ++calls;
    resource_set = resource_set_id;
    token = identity_token;
    requests_before_gathering = server_.requests().size();
    co_return result;
  }
  int calls = 0;
  std::optional<std::string> resource_set;
  IdentityToken token;
  std::size_t requests_before_gathering = 0;
  core::Result<AssessmentDocuments> result =
      AssessmentDocuments{R"({"workload":1})", R"({"agent":2})"};

 private:
  const kestro::testing::TestHttpServer& server_;
};

// What the fake control plane saw and what it answers.
struct ControlPlaneScript {
  std::string url;
  std::optional<ValidatedToken> token;
  std::vector<PolicyQuery> policy_queries;
  std::vector<PolicyQuery> credential_queries;
  std::vector<std::string> names;
  std::string directive_id;
  core::Result<directive::AgentProxyDirective> policy = directive::AgentProxyDirective{};
  core::Result<std::vector<Credential>> credentials = std::vector<Credential>{};
};

class FakeSession final : public ControlPlaneSession {
 public:
  explicit FakeSession(ControlPlaneScript& script) : script_(script) {}
  asio::awaitable<core::Result<directive::AgentProxyDirective>> get_policy(
      PolicyQuery query) override {
    script_.policy_queries.push_back(std::move(query));
    co_return script_.policy;
  }
  asio::awaitable<core::Result<std::vector<Credential>>> get_credentials(
      PolicyQuery query, std::vector<std::string> names, std::string directive_id) override {
    script_.credential_queries.push_back(std::move(query));
    script_.names = std::move(names);
    script_.directive_id = std::move(directive_id);
    co_return script_.credentials;
  }

 private:
  ControlPlaneScript& script_;
};

class FakeControlPlane final : public ControlPlaneConnecting {
 public:
  explicit FakeControlPlane(ControlPlaneScript& script) : script_(script) {}
  asio::awaitable<core::Result<std::unique_ptr<ControlPlaneSession>>> connect(
      std::string url, ValidatedToken token) override {
    script_.url = std::move(url);
    script_.token = std::move(token);
    co_return std::unique_ptr<ControlPlaneSession>(std::make_unique<FakeSession>(script_));
  }

 private:
  ControlPlaneScript& script_;
};

class RecordingWriter final : public LineWriting {
 public:
  core::Result<void> write_line(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
};

std::string form_value(const std::string& body, std::string_view name) {
  for (const auto& [key, value] : net::form_urlencoded_parse(body)) {
    if (key == name) return value;
  }
  return "<absent>";
}

class CredentialsGetTest : public ::testing::Test {
 protected:
  CredentialsGetTest()
      : certificate_(ca_.issue_server()),
        roots_(ca_.certificate_pem()),
        identity_(certificate_),
        key_(kestro::testing::controlplane::generate_signing_key(KeyKind::EcP256)),
        gathering_(std::make_shared<FakeGathering>(identity_)),
        sources_(std::make_shared<FakeTokenSources>()),
        output_(std::make_shared<RecordingWriter>()) {
    served_token_ = access_token();
    identity_.on("/connect/token", token_reply(served_token_));
    identity_.on(std::string(kJwksPath), jwks_reply(key_.public_jwk("k1")));
    services_.token_sources = sources_;
    services_.assessments = gathering_;
    services_.control_plane = std::make_shared<FakeControlPlane>(script_);
    services_.output = output_;
    services_.resolve = [this](std::string_view url) {
      std::lock_guard lock(mutex_);
      resolved_.emplace_back(url);
      if (url.starts_with(kIdentityOrigin)) {
        return identity_.url(url.substr(kIdentityOrigin.size()));
      }
      return std::string(url);
    };
    args_.client_id = kClientId;
    args_.id_token = "header.payload.signature";
    args_.server_workload_host = "db.internal";
    args_.server_workload_port = 5432;
    args_.credential_names = "A,B";
    cli_.log_level = types::LogLevel::Warn;
    cli_.stack_domain = kStackDomain;
    directive::AgentProxyDirective policy;
    policy.id = "directive-7";
    script_.policy = policy;
    script_.credentials = std::vector<Credential>{{"B", "two words"}, {"A", "plain"}};
  }

  std::string access_token(std::string issuer = std::string(kIdentityOrigin),
                           std::int64_t lifetime = 3600, std::string kid = "k1") {
    JwtHeader header;
    header.alg = JwsAlgorithm::ES256;
    header.kid = std::move(kid);
    Claims claims;
    claims.iss = std::move(issuer);
    claims.tenant = "tn";
    claims.exp = controlplane::connection::unix_seconds(*core::system_clock()) + lifetime;
    return kestro::testing::controlplane::sign_token(key_, header, claims);
  }

  static ScriptedReply token_reply(const std::string& token) {
    return ScriptedReply::text(200,
                               R"({"access_token":")" + token +
                                   R"(","expires_in":3600,"token_type":"Bearer",)"
                                   R"("scope":"agent"})",
                               "application/json");
  }
  static ScriptedReply jwks_reply(const nlohmann::json& jwk) {
    return ScriptedReply::text(200, nlohmann::json{{"keys", {jwk}}}.dump(), "application/json");
  }

  core::Result<void> run() {
    asio::io_context io;
    return core::run_task(io, run_credentials_get(args_, cli_, environment_, services_));
  }

  std::vector<RecordedRequest> token_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : identity_.requests()) {
      if (r.path() == "/connect/token") out.push_back(r);
    }
    return out;
  }

  kestro::testing::TestCa ca_;
  kestro::testing::IssuedCertificate certificate_;
  kestro::testing::ScopedSystemRoots roots_;
  kestro::testing::TestHttpServer identity_;
  SigningKey key_;
  std::string served_token_;
  std::shared_ptr<FakeGathering> gathering_;
  std::shared_ptr<FakeTokenSources> sources_;
  std::shared_ptr<RecordingWriter> output_;
  ControlPlaneScript script_;
  CredentialsGetServices services_;
  std::mutex mutex_;
  std::vector<std::string> resolved_;
  CredentialsGetArgs args_;
  AgentCliArgs cli_;
  directive::EnvironmentSnapshot environment_;
};

TEST_F(CredentialsGetTest, RunsTheRoadAndWritesTheCredentialsInReturnedOrder) {
  auto result = run();
  ASSERT_TRUE(result) << result.error().failure_line();

  EXPECT_EQ(output_->lines,
            (std::vector<std::string>{"export B='two words'\n", "export A=plain\n"}));

  // The token request: fixed address, form, attestation and headers.
  const auto requests = token_requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.headers.get("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.headers.get("user-agent"), "KestroCuspSdk/1.24.3276");
  EXPECT_EQ(request.headers.get("x-kestro-agentproxy"), "1.24.3276");
  EXPECT_EQ(request.headers.get("accept"), "application/json");
  EXPECT_FALSE(request.headers.contains("x-kestro-resourceset"));
  EXPECT_EQ(form_value(request.body, "grant_type"), "client_credentials");
  EXPECT_EQ(form_value(request.body, "client_id"), kClientId);
  EXPECT_EQ(form_value(request.body, "attestation"),
            R"({"oidc":{"identityToken":"header.payload.signature"},"version":"1.0.0"})");
  EXPECT_EQ(resolved_, (std::vector<std::string>{
                           "https://tn.id.kestro.cloud/connect/token",
                           "https://tn.id.kestro.cloud/.well-known/openid-configuration/jwks"}));
  EXPECT_TRUE(sources_->audiences.empty());

  // Gathered once, after the token request, with the identity token and the resource set.
  EXPECT_EQ(gathering_->calls, 1);
  EXPECT_EQ(gathering_->requests_before_gathering, 1u);
  EXPECT_EQ(gathering_->token,
            (IdentityToken{"header.payload.signature", IdentityTokenKind::kOidc}));

  // The control plane: its address, the validated token, both queries, the names.
  EXPECT_EQ(script_.url, "https://tn.ec.kestro.cloud");
  ASSERT_TRUE(script_.token);
  EXPECT_EQ(script_.token->claims.iss, kIdentityOrigin);
  EXPECT_EQ(script_.token->inner.access_token, served_token_);
  EXPECT_EQ(script_.token->inner.expires_in, 3600);
  const PolicyQuery expected{
      R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":16383,)"
      R"("targetHost":"db.internal","targetPort":5432,"transportProtocol":"TCP"},)"
      R"("version":"1.0.0"})",
      R"({"agent":2})", R"({"workload":1})"};
  EXPECT_EQ(script_.policy_queries, std::vector<PolicyQuery>{expected});
  EXPECT_EQ(script_.credential_queries, std::vector<PolicyQuery>{expected});
  EXPECT_EQ(script_.names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(script_.directive_id, "directive-7");
}

TEST_F(CredentialsGetTest, AClientIdThatDoesNotParseFailsBeforeAnyRequest) {
  args_.client_id = "kestro:stk:tn:identity:oidc_id_token";
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure_line(),
            "Failed to parse client ID: Malformed client ID. Expected 6 segments. Observed 5 "
            "segments: kestro:stk:tn:identity:oidc_id_token");
  EXPECT_TRUE(identity_.requests().empty());
  EXPECT_EQ(gathering_->calls, 0);
}

TEST_F(CredentialsGetTest, IdentityTokenStep) {
  args_.id_token.reset();
  args_.client_id = "kestro:stk:tn:identity:gitlab_idtoken:u";
  auto gitlab = run();
  ASSERT_FALSE(gitlab);
  EXPECT_EQ(gitlab.error().failure_line(),
            "Could not obtain OIDC token to authenticate as kestro:stk:tn:identity:gitlab_idtoken:u"
            ": The GitLab OIDC token must be provided via the command line.");
  args_.client_id = "kestro:stk:tn:identity:oidc_id_token:u";
  EXPECT_EQ(run().error().failure_line(),
            "Could not obtain OIDC token to authenticate as kestro:stk:tn:identity:oidc_id_token:u"
            ": The OIDC token must be provided via the command line.");
  EXPECT_TRUE(identity_.requests().empty());

  args_.client_id = "kestro:stk:tn:identity:terraform_idtoken:u";
  EXPECT_EQ(run().error().failure_line(),
            "Could not obtain OIDC token to authenticate as "
            "kestro:stk:tn:identity:terraform_idtoken:u: no terraform token");

  // A platform token is asked for the identity URL and carried in the attestation.
  args_.client_id = "kestro:stk:tn:identity:github_idtoken:u";
  ASSERT_TRUE(run());
  EXPECT_EQ(sources_->audiences.back(), "https://tn.id.kestro.cloud");
  EXPECT_EQ(form_value(token_requests().back().body, "attestation"),
            R"({"github":{"identityToken":"github-token"},"version":"1.0.0"})");
  EXPECT_EQ(gathering_->token, (IdentityToken{"github-token", IdentityTokenKind::kGithub}));
}

TEST_F(CredentialsGetTest, TokenRequestFailuresAreReportedAfterGathering) {
  struct Case {
    ScriptedReply reply;
    std::string line;
  };
  const std::vector<Case> cases = {
      {ScriptedReply::text(401, R"({"error":"invalid_client","error_description":"x"})"),
       "Failed to obtain access token. HTTP response status: 401 Unauthorized. Server error: "
       "invalid_client."},
      {ScriptedReply::text(400, R"({"error":""})"),
       "Failed to obtain access token. HTTP response status: 400 Bad Request"},
      {ScriptedReply::text(400, "not json"),
       "Failed to obtain access token. HTTP response status: 400 Bad Request"},
      {ScriptedReply::redirect(302, "https://elsewhere.test/"),
       "Failed to obtain access token. HTTP response status: 302 Found"},
      {ScriptedReply::text(599, "{}"),
       "Failed to obtain access token. HTTP response status: 599 <unknown status code>"},
      {ScriptedReply::text(200, R"({"access_token":"t","expires_in":1,"token_type":"b"})"),
       "missing field `scope` at line 1 column 52"},
  };
  for (const auto& c : cases) {
    identity_.on("/connect/token", c.reply);
    const int before = gathering_->calls;
    auto result = run();
    ASSERT_FALSE(result) << c.line;
    EXPECT_EQ(result.error().failure_line(), c.line);
    EXPECT_EQ(gathering_->calls, before + 1) << c.line;
  }
  EXPECT_TRUE(script_.url.empty());
}

TEST_F(CredentialsGetTest, ResourceSetHeader) {
  args_.resource_set_id = "line\nfeed";
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure_line(), "Invalid resource set: failed to parse header value");
  EXPECT_TRUE(identity_.requests().empty());
  EXPECT_EQ(gathering_->calls, 1);
  EXPECT_EQ(gathering_->resource_set, args_.resource_set_id);

  // A failed gathering is the error reported; the token request's outcome is dropped.
  gathering_->result = core::fail("gathering failed");
  EXPECT_EQ(run().error().failure_line(), "gathering failed");
  gathering_->result = AssessmentDocuments{};

  for (std::string value : {"", "caf\xc3\xa9"}) {
    args_.resource_set_id = value;
    ASSERT_TRUE(run());
    EXPECT_EQ(token_requests().back().headers.get("x-kestro-resourceset"), value);
  }
}

TEST_F(CredentialsGetTest, PolicyErrors) {
  directive::AgentProxyDirective policy;
  policy.id = "d";
  policy.error = directive::ErrorMessage{"No matching policy"};
  policy.server_workload.id = "s1";
  script_.policy = policy;
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure_line(),
            "Error matching access policy. No matching policy. Matched server workload ID: s1.");
  EXPECT_TRUE(script_.credential_queries.empty());

  policy.error->message = "";
  script_.policy = policy;
  EXPECT_TRUE(run());
  EXPECT_EQ(script_.credential_queries.size(), 1u);

  script_.policy = core::fail("Failed to parse JSON: missing field `id` at line 1 column 2");
  EXPECT_EQ(run().error().failure_line(),
            "Failed to parse JSON: missing field `id` at line 1 column 2");
}

TEST_F(CredentialsGetTest, CredentialNamesAndOutputFailures) {
  args_.credential_names = "a, b,";
  script_.credentials = std::vector<Credential>{{"X", "1"}, {"Y", std::nullopt}};
  auto result = run();
  EXPECT_EQ(script_.names, (std::vector<std::string>{"a", " b", ""}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure_line(), "Credential(s) not returned by tenant: Y");
  EXPECT_EQ(output_->lines, std::vector<std::string>{"export X=1\n"});

  script_.credentials = core::fail("TTL missing from gRPC header of credentials response.");
  EXPECT_EQ(run().error().failure_line(), "TTL missing from gRPC header of credentials response.");
}

TEST_F(CredentialsGetTest, ValidationFailuresEndTheCommand) {
  identity_.on("/connect/token", token_reply(access_token("https://tn.id.kestro.evil")));
  EXPECT_EQ(run().error().failure_line(),
            "Issuer https://tn.id.kestro.evil not found in trusted domains");
  identity_.on("/connect/token", token_reply(access_token()));
  identity_.on(std::string(kJwksPath), ScriptedReply::text(404, "gone"));
  EXPECT_EQ(run().error().failure_line(),
            "Failed to fetch JWKS, received response code 404 Not Found");
  EXPECT_TRUE(script_.url.empty());
}

// The whole road with the production control-plane connector: TLS to the in-process control plane,
// trusted through the test CA, with the bearer-token layer and the real gRPC client.
class CredentialsGetOverGrpcTest : public CredentialsGetTest {
 protected:
  CredentialsGetOverGrpcTest()
      : control_plane_(kestro::testing::controlplane::FakeControlPlane::Options{
            kestro::testing::controlplane::ServerTls{certificate_.chain_pem,
                                                     certificate_.private_key_pem}}) {
    auto identity_resolve = services_.resolve;
    services_.resolve = [this, identity_resolve](std::string_view url) {
      if (url == "https://tn.ec.kestro.cloud") {
        return "https://127.0.0.1:" + std::to_string(control_plane_.port());
      }
      return identity_resolve(url);
    };
    services_.control_plane = grpc_control_plane_connecting(services_.resolve);
  }

  void answer_policy(const nlohmann::json& directive) {
    kestro::PolicyResponse policy;
    policy.set_policy(directive.dump());
    control_plane_.answer("GetPolicy", Answer::reply(policy));
  }
  void answer_credentials(std::string text) {
    kestro::CredentialsResponse response;
    response.set_credentials(std::move(text));
    Answer answer = Answer::reply(response);
    answer.headers.emplace_back("cache-control", "max-age=300");
    control_plane_.answer("GetCredentials", answer);
  }

  kestro::testing::controlplane::FakeControlPlane control_plane_;
};

TEST_F(CredentialsGetOverGrpcTest, PolicyAndCredentialsOverTheAuthenticatedChannel) {
  namespace samples = kestro::testing::directive;
  answer_policy(samples::postgres_directive());
  answer_credentials(
      R"({"version":"1","credentials":[{"name":"B","value":"b'1"},{"name":"A","value":"a"}]})");

  auto result = run();
  ASSERT_TRUE(result) << result.error().failure_line();
  EXPECT_EQ(output_->lines, (std::vector<std::string>{"export B='b'\\''1'\n", "export A=a\n"}));

  const auto calls = control_plane_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GetPolicy");
  EXPECT_EQ(calls[1].method, "GetCredentials");
  for (const auto& call : calls) {
    EXPECT_EQ(call.headers("authorization"), std::vector<std::string>{"Bearer " + served_token_});
    ASSERT_TRUE(call.deadline);
    EXPECT_GT(*call.deadline, std::chrono::system_clock::now() + std::chrono::seconds(25));
    // gRPC carries the deadline as a relative time and converts it through its own clocks,
    // which may put it a little later than ours.
    EXPECT_LE(*call.deadline, std::chrono::system_clock::now() + std::chrono::seconds(31));
  }
  const std::string directive_request =
      R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":16383,)"
      R"("targetHost":"db.internal","targetPort":5432,"transportProtocol":"TCP"},)"
      R"("version":"1.0.0"})";
  const auto policy = calls[0].request_as<kestro::PolicyRequest>();
  EXPECT_EQ(policy.client_request(), directive_request);
  EXPECT_EQ(policy.agent_assessment(), R"({"agent":2})");
  EXPECT_EQ(policy.workload_assessment(), R"({"workload":1})");
  const auto credentials = calls[1].request_as<kestro::CredentialsRequest>();
  EXPECT_EQ(credentials.client_request(), directive_request);
  EXPECT_EQ(credentials.credentials_request(), R"({"credentials":["A","B"],"directiveId":")" +
                                                   std::string(samples::kDirectiveId) +
                                                   R"(","version":"1.0.0"})");
}

TEST_F(CredentialsGetOverGrpcTest, PolicyErrorsAndNameCounts) {
  namespace samples = kestro::testing::directive;
  // A policy error with a message ends the command before GetCredentials.
  answer_policy(samples::with_error(samples::postgres_directive(), "No match", "error"));
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().failure_line().starts_with("Error matching access policy. No match."))
      << refused.error().failure_line();
  EXPECT_TRUE(control_plane_.calls("GetCredentials").empty());

  // An empty message is no error; "a," asks for two names, and "[]" answers none of them.
  answer_policy(samples::with_error(samples::postgres_directive(), "", "error"));
  answer_credentials("[]");
  args_.credential_names = "a,";
  EXPECT_EQ(run().error().failure_line(),
            "Either no Access Policy was matched or the Access Policy failed to provide the "
            "requested credential. Requested 2 credentials but received 0.");
  const auto asked = control_plane_.calls("GetCredentials");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].request_as<kestro::CredentialsRequest>().credentials_request().starts_with(
      R"({"credentials":["a",""],)"));
  EXPECT_TRUE(output_->lines.empty());
}

TEST_F(CredentialsGetOverGrpcTest, AControlPlaneThatCannotBeReachedIsATransportError) {
  services_.control_plane = grpc_control_plane_connecting([this](std::string_view url) {
    // A port on which nothing listens.
    if (url.starts_with("https://tn.ec.")) return std::string("https://127.0.0.1:1");
    return services_.resolve(url);
  });
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure_line(), "transport error: could not connect to 127.0.0.1:1");
  EXPECT_TRUE(control_plane_.calls().empty());
}

TEST(CredentialsGetPieces, AddressesAndNames) {
  EXPECT_EQ(identity_url("t", "d.example"), "https://t.id.d.example");
  EXPECT_EQ(control_plane_url("t", "ec.d.example"), "https://t.ec.d.example");
  EXPECT_EQ(split_credential_names("TOKEN"), std::vector<std::string>{"TOKEN"});
  EXPECT_EQ(split_credential_names(""), std::vector<std::string>{""});
  EXPECT_EQ(split_credential_names("a,"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(directive::directive_request_to_json(credentials_directive_request("h", 1)),
            R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":16383,)"
            R"("targetHost":"h","targetPort":1,"transportProtocol":"TCP"},"version":"1.0.0"})");
}

}  // namespace
}  // namespace kestro::cli::subcmd
