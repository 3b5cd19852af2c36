// The directive reader over arbitrary bytes: it must never crash, a failure always has a
// message, and a directive that reads copies equal and answers the engine's questions.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestro/directive/directive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto directive = kestro::directive::parse_directive_json(text);
  if (!directive) {
    if (directive.error().message().empty()) {
      std::abort();
    }
    return 0;
  }
  kestro::directive::AgentProxyDirective copy = *directive;
  if (!(copy == *directive)) {
    std::abort();
  }
  (void)directive->target_address();
  (void)directive->http_filters();
  return 0;
}
