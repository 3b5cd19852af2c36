#include "kestro/proxy/protocols/http/workload_message.hpp"

#include <fmt/format.h>

namespace kestro::proxy::protocols::http {

std::string_view put_http_version_text(std::array<char, 16>& buffer, unsigned version) {
  constexpr std::string_view kPrefix = "HTTP/";
  kPrefix.copy(buffer.data(), kPrefix.size());
  std::size_t at = kPrefix.size();
  unsigned major = version / 10;
  std::size_t digits = 1;
  for (unsigned rest = major / 10; rest != 0; rest /= 10) ++digits;
  for (std::size_t i = at + digits; i-- > at; major /= 10) {
    buffer[i] = static_cast<char>('0' + major % 10);
  }
  at += digits;
  buffer[at++] = '.';
  buffer[at++] = static_cast<char>('0' + version % 10);
  return {buffer.data(), at};
}

std::string http_version_text(unsigned version) {
  std::array<char, 16> buffer;
  return std::string(put_http_version_text(buffer, version));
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
