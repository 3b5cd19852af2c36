#include "kestro/cli/platform_token_sourcing.hpp"

#include "kestro/assessment/trusted_oidc_tokens/github.hpp"
#include "kestro/assessment/trusted_oidc_tokens/google_cloud_platform.hpp"
#include "kestro/assessment/trusted_oidc_tokens/terraform_cloud.hpp"

namespace kestro::cli {

namespace {

namespace asio = boost::asio;
namespace tokens = assessment::trusted_oidc_tokens;

class PlatformTokenSources final : public PlatformTokenSourcing {
 public:
  explicit PlatformTokenSources(UrlResolver resolve) : resolve_(std::move(resolve)) {}

  asio::awaitable<core::Result<std::string>> gcp_identity_token(std::string audience) override {
    auto url = resolve_(tokens::google_cloud_platform::gcp_identity_token_url(std::nullopt));
    co_return co_await tokens::google_cloud_platform::fetch_gcp_identity_token(std::move(url),
                                                                               std::move(audience));
  }

  asio::awaitable<core::Result<std::string>> github_actions_token(
      const directive::EnvironmentSnapshot& environment, std::string audience) override {
    directive::EnvironmentSnapshot resolved = environment;
    if (auto it = resolved.find("ACTIONS_ID_TOKEN_REQUEST_URL"); it != resolved.end()) {
      it->second = resolve_(it->second);
    }
    net::HttpClientConfig config;
    auto token = co_await tokens::github::fetch_github_actions_token(resolved, std::move(audience),
                                                                     std::move(config));
    co_return token;
  }

  asio::awaitable<core::Result<std::string>> terraform_cloud_token(
      const directive::EnvironmentSnapshot& environment, std::string audience) override {
    co_return tokens::terraform_cloud::terraform_cloud_token_check(environment, audience);
  }

 private:
  UrlResolver resolve_;
};

}  // namespace

std::shared_ptr<PlatformTokenSourcing> platform_token_sources(UrlResolver resolve) {
  return std::make_shared<PlatformTokenSources>(std::move(resolve));
}

}  // namespace kestro::cli
