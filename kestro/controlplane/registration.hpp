#pragma once

// Agent registration: the registration endpoint's URL, the production registrant, a registrant
// shared behind a lock, and the registration check over the process-wide connection state. Logs
// under "kestro_controlplane::registration".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/controlplane/registration_checking.hpp"
#include "kestro/controlplane/registration_registrant.hpp"
#include "kestro/core/async_mutex.hpp"
#include "kestro/types/config.hpp"

namespace kestro::controlplane {

// "https://" + tenant + ".api." + base_domain + "/api/agents", neither part checked.
std::string registration_url(std::string_view tenant, std::string_view base_domain);

struct TenantAndBaseDomain {
  std::string tenant;
  std::string base_domain;
  friend bool operator==(const TenantAndBaseDomain&, const TenantAndBaseDomain&) = default;
};

// The pattern ".*?//(?P<tenant>.*?)\.id.(?P<base_domain>.*)", compiled once on first use.
inline constexpr std::string_view kTenantPattern =
    R"(.*?//(?P<tenant>.*?)\.id.(?P<base_domain>.*))";

// Searches `text` (an identity-service URL such as "https://t.id.example.com") for the pattern.
std::optional<TenantAndBaseDomain> match_tenant_pattern(std::string_view text);

// The production registrant: one POST per call through a new HTTPS client that trusts the
// system's roots and, when the configuration names `root_store_filepath`, that PEM file too.
class AgentProxyRegistrant final : public Registrant {
 public:
  using ArgsSource = std::function<std::shared_ptr<const types::AgentProxyExternalArgs>()>;

  // `args` gives the proxy configuration at each call (the installed one by default).
  explicit AgentProxyRegistrant(ArgsSource args = {});

  boost::asio::awaitable<core::Result<void>> register_agent(
      std::string url, const connection::ValidatedToken& token,
      std::chrono::nanoseconds timeout) override;

 private:
  ArgsSource args_;
};

// The request body: {"assessment":{"gitSha":<revision>,"version":<version>},"id":0}.
std::string registration_body();

// A registrant behind an asynchronous lock: registrations through copies of one handle never
// overlap and run in the order they obtain the lock.
class SharedRegistrant final : public Registrant {
 public:
  explicit SharedRegistrant(std::unique_ptr<Registrant> inner);

  boost::asio::awaitable<core::Result<void>> register_agent(
      std::string url, const connection::ValidatedToken& token,
      std::chrono::nanoseconds timeout) override;

 private:
  struct State {
    core::AsyncMutex mutex;
    std::unique_ptr<Registrant> inner;
  };
  std::shared_ptr<State> state_;
};

// Registered means the process-wide connection state holds all three of registration details,
// token and transport, as the last holder of its lock left it: the answer takes no lock.
class ConnectionStateRegistrationChecker final : public RegistrationChecking {
 public:
  boost::asio::awaitable<bool> agent_proxy_is_registered() override;
  std::optional<bool> agent_proxy_is_registered_now() override;
};

std::unique_ptr<RegistrationChecking> default_registration_checker();

}  // namespace kestro::controlplane
