#pragma once

// The service side of a Kerberos exchange for tests: accepts a client's first token with the
// keys in KRB5_KTNAME and yields the answering token that completes a mutually authenticated
// context.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::testing {

struct AcceptedContext {
  std::vector<std::uint8_t> reply_token;
  std::string client_principal;
};

// One gss_accept_sec_context step with the default acceptor credentials. A token that needs a
// further step is an error.
core::Result<AcceptedContext> gss_accept_token(std::span<const std::uint8_t> token);

}  // namespace kestro::testing
