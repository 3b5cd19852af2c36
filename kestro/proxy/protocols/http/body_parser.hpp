#pragma once
// The framing of a message body, read apart from its head: the one body reader of both
// directions. The head has been read already (by RequestHeadReader, or by a response parser), and
// only how its body is framed matters here.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kestro/proxy/protocols/http/message_bounds.hpp"
#include "kestro/proxy/protocols/http/request_head.hpp"

namespace kestro::proxy::protocols::http {

// Beast's body grammar (lengths, chunk-size lines, chunk extensions, trailers) with the engine's
// chunk-size line bound, writing the body's bytes into the piece the caller lends it. Beast parses
// a body only after a head, so start() hands it a head of its own that states the framing and
// nothing else: a few dozen bytes parsed once, in place of the message's whole head parsed twice.
// One parser reads one body.
class BodyParser final : public boost::beast::http::basic_parser<false> {
 public:
  // A body of `framing`; `length` for BodyFraming::kContentLength. BodyFraming::kNone is a body
  // that ends with the connection.
  BodyParser(BodyFraming framing, std::uint64_t length);

  // Where the next body bytes go, until they fill it or the body ends; the bytes written so far
  // are `written()`.
  void lend(boost::asio::mutable_buffer out) {
    out_ = out;
    written_ = 0;
  }
  std::size_t written() const { return written_; }

  // The chunk-size line bound passed: read_failure_text() names it.
  const shared::ChunkLineGuard& chunk_lines() const { return chunk_lines_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int, string_view, int, error_code&) override {}
  // The framing head's one field, and a chunked body's trailer fields: none is kept.
  void on_field_impl(boost::beast::http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override {
    chunk_lines_(size, extensions, ec);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // As much of `body` as the lent piece holds; need_buffer once it is full.
  std::size_t take(string_view body, error_code& ec);

  boost::asio::mutable_buffer out_;
  std::size_t written_ = 0;
  shared::ChunkLineGuard chunk_lines_;
};

// Parses into `out` the body bytes that `buffer` already holds, without reading the stream, and
// returns how many came out. `ec` is set only for a broken message: wanting more bytes, or a
// larger piece, is no failure. The parser takes one step of the framing at a time (a chunk-size
// line, then a chunk's bytes), so it is fed until `out` is full, the buffer has no whole step
// left or the message is complete: a body of many small chunks comes out in one piece, not one
// chunk per call.
std::size_t put_buffered_body(BodyParser& parser, boost::beast::flat_buffer& buffer,
                              boost::asio::mutable_buffer out, boost::beast::error_code& ec);

}  // namespace kestro::proxy::protocols::http
