#include "kestro/proxy/tls_decryption/cert_chain_fetching.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/asio/ip/tcp.hpp>
#include <climits>
#include <string_view>
#include <utility>

#include "kestro/assessment/documents.hpp"
#include "kestro/controlplane/control_plane_client.hpp"
#include "kestro/core/log.hpp"

namespace kestro::proxy::tls_decryption {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "kestro_proxy::tls_decryption";
constexpr std::string_view kCertificateLabel = "CERTIFICATE";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Frees what PEM_read_bio allocated.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

}  // namespace

CertChainResult read_certificate_chain_pem(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    return core::fail("Certificate chain too large to read");
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return core::fail("Out of memory reading a certificate chain");
  std::vector<CertificateDer> chain;
  ERR_clear_error();
  while (true) {
    PemBlock block;
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) {
      // Running out of blocks is reported as "no start line"; anything else is a broken block.
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        return chain;
      }
      const char* reason = ERR_reason_error_string(error);
      return core::fail(std::string("Malformed PEM block in certificate chain: ") +
                        (reason != nullptr ? reason : "unknown error"));
    }
    if (std::string_view(block.name) != kCertificateLabel) continue;
    chain.emplace_back(block.data, block.data + block.length);
  }
}

CertChainFetcher::CertChainFetcher(
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
    resolvers::ClientAssessmentGathering gather_assessments)
    : control_plane_client_(std::move(control_plane_client)),
      gather_assessments_(std::move(gather_assessments)) {}

asio::awaitable<CertChainResult> CertChainFetcher::fetch_cert_chain_from_backend(
    std::string csr_pem, const directive::DirectiveRequest& directive_request) {
  const asio::ip::tcp::endpoint client_address(directive_request.connection_info.source_ip,
                                               directive_request.connection_info.source_port);
  const assessment::Assessments assessments = co_await gather_assessments_(client_address);
  KESTRO_DEBUG(kTarget, "Sending certificate signing request:\n{}", csr_pem);
  auto answer = co_await control_plane_client_->get_certificate(
      directive::directive_request_to_json(directive_request),
      assessments.workload_assessment_json(), assessments.agent_assessment_json(),
      std::move(csr_pem));
  if (!answer) co_return core::fail(answer.error().message());
  KESTRO_DEBUG(kTarget, "Got certificate chain from backend:\n{}", *answer);
  co_return read_certificate_chain_pem(*answer);
}

}  // namespace kestro::proxy::tls_decryption
