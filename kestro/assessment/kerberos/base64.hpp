#pragma once

// Base64 decoding with the texts the Kerberos source reports: standard alphabet, "=" padding
// required and canonical. Failures: "Invalid symbol <byte>, offset <n>.", "Invalid input length:
// <n>", "Invalid last symbol <byte>, offset <n>." and "Invalid padding" (bytes in decimal).

#include <string>
#include <string_view>

#include "kestro/core/result.hpp"

namespace kestro::assessment::kerberos {

core::Result<std::string> decode_base64_canonical(std::string_view text);

}  // namespace kestro::assessment::kerberos
