#include "kestro/proxy/protocols/http/line_ends.hpp"

namespace kestro::proxy::protocols::http {

std::size_t bare_line_end_at(std::string_view bytes, std::size_t from) {
  for (std::size_t at = from; at < bytes.size(); ++at) {
    const bool after_cr = at > 0 && bytes[at - 1] == '\r';
    if (bytes[at] == '\n' ? !after_cr : after_cr) return at;
  }
  return std::string_view::npos;
}

bool has_bare_line_end(std::string_view bytes, std::size_t from) {
  return bare_line_end_at(bytes, from) != std::string_view::npos;
}

}  // namespace kestro::proxy::protocols::http
