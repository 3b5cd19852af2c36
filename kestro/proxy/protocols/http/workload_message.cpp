#include "kestro/proxy/protocols/http/workload_message.hpp"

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

}  // namespace kestro::proxy::protocols::http
