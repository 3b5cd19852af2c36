#pragma once

// Token fixtures for tests: keys generated at test time and the fixed RSA key that signs the
// sample tokens. Never linked into a product binary.

#include <string>
#include <string_view>

#include "kestro/controlplane/connection/jws.hpp"

namespace kestro::testing::controlplane {

// A fresh private key of the given kind in PKCS#8 PEM form, generated now (RSA keys have 2048
// bits). Stops the test on failure.
std::string generate_private_key_pem(kestro::controlplane::connection::KeyKind kind);

// The same, loaded as a signing key.
kestro::controlplane::connection::SigningKey generate_signing_key(
    kestro::controlplane::connection::KeyKind kind);

// The fixed RSA private key (PKCS#8 PEM) that signs the sample tokens.
std::string_view fixture_rsa_private_key_pem();

}  // namespace kestro::testing::controlplane
