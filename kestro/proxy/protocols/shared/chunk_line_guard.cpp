#include "kestro/proxy/protocols/shared/chunk_line_guard.hpp"

#include <boost/beast/http/error.hpp>

namespace kestro::proxy::protocols::shared {

void ChunkLineGuard::operator()(std::uint64_t /*size*/, boost::beast::string_view extensions,
                                boost::beast::error_code& ec) {
  // The line holds at least one digit besides its extensions.
  if (extensions.size() + 1 > kChunkLineLimit) {
    exceeded = true;
    ec = boost::beast::http::error::bad_chunk_extension;
  }
}

}  // namespace kestro::proxy::protocols::shared
