#include "kestro/proxy/protocols/http/body_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <string_view>

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;

BodyParser::BodyParser(BodyFraming framing, std::uint64_t length) {
  body_limit(boost::none);
  // The head that tells Beast's grammar the framing: a status line and at most one field.
  static constexpr std::string_view kStatusLine = "HTTP/1.1 200 OK\r\n";
  char head[96];
  std::size_t size = 0;
  const auto append = [&](std::string_view text) {
    std::memcpy(head + size, text.data(), text.size());
    size += text.size();
  };
  append(kStatusLine);
  switch (framing) {
    case BodyFraming::kNone:
      break;
    case BodyFraming::kChunked:
      append("Transfer-Encoding: chunked\r\n");
      break;
    case BodyFraming::kContentLength: {
      append("Content-Length: ");
      size = static_cast<std::size_t>(std::to_chars(head + size, head + sizeof(head), length).ptr -
                                      head);
      append("\r\n");
      break;
    }
  }
  append("\r\n");
  boost::beast::error_code ec;
  put(boost::asio::const_buffer(head, size), ec);
}

std::size_t BodyParser::take(string_view body, error_code& ec) {
  const std::size_t room = out_.size() - written_;
  const std::size_t n = std::min(room, body.size());
  if (n > 0) std::memcpy(static_cast<char*>(out_.data()) + written_, body.data(), n);
  written_ += n;
  if (n < body.size()) ec = beast_http::error::need_buffer;
  return n;
}

std::size_t put_buffered_body(BodyParser& parser, boost::beast::flat_buffer& buffer,
                              boost::asio::mutable_buffer out, boost::beast::error_code& ec) {
  parser.lend(out);
  ec = {};
  while (parser.written() < out.size() && buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec || used == 0) break;
  }
  if (ec == beast_http::error::need_buffer || ec == beast_http::error::need_more) ec = {};
  return parser.written();
}

}  // namespace kestro::proxy::protocols::http
