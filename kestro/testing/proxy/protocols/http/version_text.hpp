#pragma once
// The version text of a message, as an owned string for a test's expectations.
#include <array>
#include <string>

#include "kestro/proxy/protocols/http/workload_message.hpp"

namespace kestro::proxy::protocols::http::testing_support {

// "HTTP/1.0", "HTTP/1.1", … for Beast's version number (10, 11, …).
inline std::string http_version_text(unsigned version) {
  std::array<char, 16> buffer;
  return std::string(put_http_version_text(buffer, version));
}

}  // namespace kestro::proxy::protocols::http::testing_support
