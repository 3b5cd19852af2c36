#include "kestro/proxy/protocols/http/workload_message.hpp"

#include <fmt/format.h>

namespace kestro::proxy::protocols::http {

std::string http_version_text(unsigned version) {
  if (version % 10 == 0) return fmt::format("HTTP/{}.0", version / 10);
  return fmt::format("HTTP/{}.{}", version / 10, version % 10);
}

std::string debug_string(const WorkloadMessage& message) {
  std::string request = "None";
  if (message.request) {
    const auto& head = message.request->head;
    request = fmt::format("Some({} {} {})", std::string_view(head.method_string()),
                          std::string_view(head.target()), http_version_text(head.version()));
  }
  std::string response = "None";
  if (message.response) {
    const auto& head = message.response->head;
    response = fmt::format("Some({} {})", http_version_text(head.version()), head.result_int());
  }
  return fmt::format("WorkloadMessage {{ request: {}, response: {} }}", request, response);
}

}  // namespace kestro::proxy::protocols::http
