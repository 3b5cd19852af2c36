#pragma once

// gMock double of the tunnel decryption, for tests only (this header pulls in gMock). An
// expectation answers with the awaitable itself, made by a callable: neither an awaitable nor a
// stream can be copied into `Return`.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "kestro/proxy/tls/tls_decryption.hpp"

namespace kestro::proxy::tls {

class MockTlsDecryption : public TlsDecryption {
 public:
  MOCK_METHOD(boost::asio::awaitable<core::Result<protocols::shared::ProxyStream>>,
              try_decrypt_stream,
              (protocols::shared::ProxyStream stream, const tls_decryption::TlsKeyPair& key_pair),
              (const, override));
};

}  // namespace kestro::proxy::tls
