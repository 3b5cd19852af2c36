#pragma once

// A local identity service for running the command-line client end to end: HTTPS on a given
// address, a token endpoint that answers client-credentials requests with access tokens signed
// now, and the issuer's key set. Test support only; never linked into a product binary.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestro/core/result.hpp"
#include "kestro/net/headers.hpp"
#include "kestro/testing/net/test_ca.hpp"

namespace kestro::testing::services {

// Where the key set lies below the issuer.
inline constexpr std::string_view kJwksPath = "/.well-known/openid-configuration/jwks";
inline constexpr std::string_view kTokenPath = "/connect/token";

// Time a service spent on requests, from a request's arrival (fully read) to its answer.
class HandlingTimes {
 public:
  struct Totals {
    std::size_t requests = 0;
    std::chrono::nanoseconds time{0};
  };
  void add(std::chrono::nanoseconds time);
  Totals totals() const;

 private:
  mutable std::mutex mutex_;
  Totals totals_;
};

struct IdentityRequest {
  std::string method;
  std::string target;
  net::HeaderMap headers;
  std::string body;
};

struct IdentityServiceOptions {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free one
  IssuedCertificate certificate;
  // The issuer the tokens name, "https://<tenant>.id.<stack domain>", and their tenant claim.
  std::string issuer;
  std::string tenant;
  std::int64_t token_lifetime_seconds = 3600;
  // When set, the token endpoint refuses every request with this status and the error document
  // {"error": token_error}.
  std::optional<std::uint16_t> token_failure_status;
  std::string token_error = "invalid_client";
};

class IdentityService {
 public:
  // Listening once this returns; fails when the address cannot be bound.
  static core::Result<std::unique_ptr<IdentityService>> start(IdentityServiceOptions options,
                                                              std::shared_ptr<HandlingTimes> times);
  ~IdentityService();
  IdentityService(const IdentityService&) = delete;
  IdentityService& operator=(const IdentityService&) = delete;

  std::uint16_t port() const;
  std::vector<IdentityRequest> requests() const;
  // The access tokens handed out, in order.
  std::vector<std::string> issued_tokens() const;

  struct State;

 private:
  explicit IdentityService(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kestro::testing::services
