#pragma once

// gMock double of the chain fetching, for tests only (this header pulls in gMock). An expectation
// answers with the awaitable itself, made by a callable without captures: an awaitable cannot be
// copied into `Return`.

#include <gmock/gmock.h>

#include <string>

#include "kestro/proxy/tls_decryption/cert_chain_fetching.hpp"

namespace kestro::proxy::tls_decryption {

class MockCertChainFetching : public CertChainFetching {
 public:
  MOCK_METHOD(boost::asio::awaitable<CertChainResult>, fetch_cert_chain_from_backend,
              (std::string csr_pem, const directive::DirectiveRequest& directive_request),
              (override));
};

}  // namespace kestro::proxy::tls_decryption
