#include "kestro/proxy/protocols/http/message_bounds.hpp"

#include <boost/beast/http/error.hpp>

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;

std::string read_failure_text(const boost::beast::error_code& ec,
                              const shared::ChunkLineGuard& guard, bool in_head) {
  if (ec == beast_http::error::header_limit ||
      (in_head && ec == beast_http::error::buffer_overflow)) {
    return "message head exceeds " + std::to_string(kHeaderLimit) + " bytes";
  }
  if (guard.exceeded) {
    return "chunk size line exceeds " + std::to_string(shared::kChunkLineLimit) + " bytes";
  }
  if (ec == beast_http::error::buffer_overflow) {
    return "chunk size line or trailer section exceeds " + std::to_string(kReadAheadLimit) +
           " bytes";
  }
  return ec.message();
}

bool is_message_fault(const boost::beast::error_code& ec) {
  // Beast's own HTTP errors, but for those that only say the stream ended or wants more.
  if (ec.category() != beast_http::make_error_code(beast_http::error::end_of_stream).category()) {
    return false;
  }
  return ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message &&
         ec != beast_http::error::need_buffer && ec != beast_http::error::need_more;
}

}  // namespace kestro::proxy::protocols::http
