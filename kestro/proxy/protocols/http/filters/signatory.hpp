#pragma once

// Signs the client workload's request with AWS Signature Version 4 or 4a when the directive's
// HTTP inject filters carry a signature. The signature's access key ID, secret access key and
// session token come from credential resolution; the signed request leaves with the signer's
// "authorization", "x-amz-date" and "x-amz-security-token" (and "x-amz-region-set" for 4a) in
// place of any the client sent.
//
// The signature covers the payload hash that the request states in "x-amz-content-sha256"
// ("UNSIGNED-PAYLOAD", "STREAMING-…" or a hash), which is kept as it came, and the body then
// streams on unread. Otherwise the payload hash needs the whole body: up to 16 MiB is read into
// memory, a longer body is spilled to a private temporary file, hashed while it is written, and
// forwarded from there; no body is read twice. For S3 the path is signed as the request carries
// it and the hash is added as "x-amz-content-sha256", as the AWS SDKs do. When signing fails the
// request goes on exactly as the client sent it, body included.
//
// Keys, tokens and signatures never reach a log line; the access key ID travels in the clear in
// the signature itself but is not logged either.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "kestro/core/clock.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/resolvers/credentials.hpp"

namespace kestro::proxy::protocols::http::filters {

class Signatory final : public Filter {
 public:
  // Its log target; a chain reads it to tell whether the step's DEBUG lines are wanted.
  static constexpr std::string_view kLogTarget =
      "kestro_proxy::protocols::http::filters::signatory";

  // `clock` gives the signing time. No per-request state: one object serves every chain.
  explicit Signatory(resolvers::CredentialCache cache,
                     std::shared_ptr<core::Clock> clock = core::system_clock(),
                     resolvers::CredentialResolverServices services =
                         resolvers::standard_credential_resolver_services())
      : cache_(std::move(cache)), clock_(std::move(clock)), services_(std::move(services)) {}

  // Waits only for a request that is to be signed.
  StepResult process(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  boost::asio::awaitable<void> sign_request(shared::BaseContext& context, WorkloadMessage& message);

  resolvers::CredentialCache cache_;
  std::shared_ptr<core::Clock> clock_;
  resolvers::CredentialResolverServices services_;
};

}  // namespace kestro::proxy::protocols::http::filters
