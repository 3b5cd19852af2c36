#pragma once

// Obtaining a certificate chain for a signing request from the control plane (log target
// kestro_proxy::tls_decryption).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/core/result.hpp"
#include "kestro/directive/directive_request.hpp"
#include "kestro/proxy/resolvers/directive.hpp"

namespace kestro::controlplane {
class ControlPlaneClient;
}  // namespace kestro::controlplane

namespace kestro::proxy::tls_decryption {

// The DER bytes of one X.509 certificate.
using CertificateDer = std::vector<std::uint8_t>;
using CertChainResult = core::Result<std::vector<CertificateDer>>;

class CertChainFetching {
 public:
  virtual ~CertChainFetching() = default;
  // The chain issued for `csr_pem` (a PEM "CERTIFICATE REQUEST") on behalf of the client of
  // `directive_request`, in the order of the answer. `directive_request` is read until the
  // returned awaitable completes.
  virtual boost::asio::awaitable<CertChainResult> fetch_cert_chain_from_backend(
      std::string csr_pem, const directive::DirectiveRequest& directive_request) = 0;
};

// Asks the control plane (GetCertificate) with the same request and assessment documents as a
// directive fetch, gathered for the request's client.
class CertChainFetcher final : public CertChainFetching {
 public:
  explicit CertChainFetcher(
      std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
      resolvers::ClientAssessmentGathering gather_assessments =
          resolvers::standard_directive_resolver_services().gather_assessments);

  // A failed call gives the control-plane error's text; an answer that is not PEM gives the
  // reader's error; an answer without certificates gives an empty chain.
  boost::asio::awaitable<CertChainResult> fetch_cert_chain_from_backend(
      std::string csr_pem, const directive::DirectiveRequest& directive_request) override;

 private:
  std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client_;
  resolvers::ClientAssessmentGathering gather_assessments_;
};

// Every "CERTIFICATE" block of a PEM text as DER, in order; blocks with other labels and text
// between blocks are skipped. A malformed block fails the whole text.
CertChainResult read_certificate_chain_pem(std::string_view pem);

}  // namespace kestro::proxy::tls_decryption
