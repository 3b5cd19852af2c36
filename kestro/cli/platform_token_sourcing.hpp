#pragma once

// The platforms' identity-token services, as the command asks them for a token issued to the
// identity service's audience.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "kestro/cli/service_addressing.hpp"
#include "kestro/core/result.hpp"
#include "kestro/directive/environment.hpp"

namespace kestro::cli {

class PlatformTokenSourcing {
 public:
  virtual ~PlatformTokenSourcing() = default;
  // The GCP metadata server's identity token of the default service account.
  virtual boost::asio::awaitable<core::Result<std::string>> gcp_identity_token(
      std::string audience) = 0;
  // The GitHub Actions token service named by the environment.
  virtual boost::asio::awaitable<core::Result<std::string>> github_actions_token(
      const directive::EnvironmentSnapshot& environment, std::string audience) = 0;
  // The Terraform Cloud workload-identity variable whose token carries the audience.
  virtual boost::asio::awaitable<core::Result<std::string>> terraform_cloud_token(
      const directive::EnvironmentSnapshot& environment, std::string audience) = 0;
};

// The production sources; each request goes where `resolve` maps its URL.
std::shared_ptr<PlatformTokenSourcing> platform_token_sources(UrlResolver resolve = direct_urls());

}  // namespace kestro::cli
