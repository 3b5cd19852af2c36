#pragma once

// TLS client configurations that trust a given set of roots. The engine's clients take theirs
// from kestro/net (one context per set of roots); this builder serves tests only.

#include <memory>
#include <string>
#include <vector>

#include "kestro/core/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kestro::proxy::tls {

// A client context for TLS 1.2 and 1.3 that verifies the server's certificate chain against
// exactly `trusted_roots_der` (DER certificates) and presents no client certificate; the server
// name is checked per connection by whoever connects. Verification cannot be switched off: with
// `skip_verification` the call fails, as it does for a root that is not a DER certificate.
core::Result<std::shared_ptr<boost::asio::ssl::context>> build_client_tls_config(
    const std::vector<std::string>& trusted_roots_der, bool skip_verification);

}  // namespace kestro::proxy::tls
