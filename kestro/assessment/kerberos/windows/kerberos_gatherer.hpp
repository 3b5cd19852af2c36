#pragma once

// The Kerberos attested document from the Agent Controller: one HTTP request to
// "/api/v1/attested-document/kerberos" carrying the host's Kerberos token in "Negotiate" form,
// whose answer must carry the controller's token that completes the context (mutual
// authentication) and the document itself.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "kestro/assessment/kerberos/kerberos_assessment.hpp"
#include "kestro/assessment/kerberos/windows/domain.hpp"
#include "kestro/assessment/kerberos/windows/security_context.hpp"
#include "kestro/core/result.hpp"
#include "kestro/net/http_client.hpp"
#include "kestro/net/url.hpp"

namespace kestro::assessment::kerberos::windows {

inline constexpr std::string_view kAttestedDocumentPath = "/api/v1/attested-document/kerberos";
inline constexpr std::chrono::milliseconds kKerberosExchangeTimeout{200};

class KerberosAssessmentGatherer final : public KerberosAssessmentGathering {
 public:
  // The production source: the process's metadata HTTP client (METADATA_HTTP_CLIENT), the real
  // Kerberos context and, unless given, the platform's domain reader.
  explicit KerberosAssessmentGatherer(
      net::Url agent_controller_url,
      std::shared_ptr<const DomainGathering> domain_gathering = std::make_shared<DomainGatherer>());
  // `client` is the process's metadata HTTP client; `start_context` starts the client context on
  // the blocking pool (the real Kerberos context unless a test substitutes one); `timeout` bounds
  // the GET (tests that do not exercise it give a busy machine more room).
  KerberosAssessmentGatherer(net::Url agent_controller_url,
                             std::shared_ptr<const DomainGathering> domain_gathering,
                             std::shared_ptr<net::HttpClient> client,
                             ClientContextStarter start_context = kerberos_client_context,
                             std::chrono::milliseconds timeout = kKerberosExchangeTimeout);

  // Domain, service principal, first token, one GET with "authorization: Negotiate <token>", the
  // status, the controller's token from "WWW-Authenticate" (which must complete the context),
  // then the body as a KerberosAssessment. Each failure has its own text; nothing is logged and
  // nothing is retried.
  boost::asio::awaitable<core::Result<KerberosAssessment>> get() const override;

 private:
  net::Url agent_controller_url_;
  std::shared_ptr<const DomainGathering> domain_gathering_;
  std::shared_ptr<net::HttpClient> client_;
  ClientContextStarter start_context_;
  std::chrono::milliseconds timeout_;
};

}  // namespace kestro::assessment::kerberos::windows
