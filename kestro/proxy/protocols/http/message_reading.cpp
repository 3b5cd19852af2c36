#include "kestro/proxy/protocols/http/message_reading.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <string_view>

#include "kestro/proxy/protocols/http/response_head.hpp"
#include "kestro/proxy/protocols/http/stream_operation_steps.hpp"

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;
namespace asio = boost::asio;

namespace {

// read_response_head's steps: hand the reader what the buffer holds, read more while the head is
// not whole. Nothing is consumed: the head's views point into the buffer.
struct ReadResponseHead {
  shared::ProxyStream* stream;
  boost::beast::flat_buffer* buffer;
  ResponseHeadReader* reader;
  ProgressLimit limit;
  shared::ConnectionDeadline* deadline;
  bool reading = false;

  template <class Self>
  void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
    if (reading) {
      reading = false;
      detail::disarm(limit, deadline, ec);
      buffer->commit(n);
      if (ec == asio::error::eof) {
        if (buffer->size() == 0) {
          return self.complete(boost::system::error_code{}, beast_http::error::end_of_stream);
        }
        return self.complete(boost::system::error_code{}, beast_http::error::partial_message);
      }
      if (ec) return self.complete(boost::system::error_code{}, ec);
    }
    if (buffer->size() > 0) {
      const auto data = buffer->data();
      switch (reader->read(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
        case ResponseHeadReader::Progress::kComplete:
          return self.complete(boost::system::error_code{}, boost::beast::error_code{});
        case ResponseHeadReader::Progress::kRefused:
          return self.complete(boost::system::error_code{}, reader->error());
        case ResponseHeadReader::Progress::kNeedMore:
          break;
      }
    }
    const std::size_t room = boost::beast::read_size(*buffer, 65536);
    if (room == 0)
      return self.complete(boost::system::error_code{}, beast_http::error::header_limit);
    if (self.cancelled() != asio::cancellation_type::none) {
      return self.complete(detail::cancelled_failure(), boost::beast::error_code{});
    }
    detail::arm(*stream, limit, deadline);
    reading = true;
    stream->async_read_some(buffer->prepare(room), std::move(self));
  }
};

// read_body_some's steps: Beast's http::async_read_some, with the line ends of what the parser
// waits on judged as they arrive.
struct ReadBodySome {
  shared::ProxyStream* stream;
  boost::beast::flat_buffer* buffer;
  beast_http::basic_parser<false>* parser;
  std::size_t taken = 0;
  std::size_t line_ends_checked = 0;
  bool reading = false;
  // A read of the stream has been started; before it, the outcome is posted (`posted`).
  bool waited = false;
  bool posted = false;
  boost::system::error_code outcome{};

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (posted) return self.complete(outcome, taken);
    if (reading) {
      reading = false;
      buffer->commit(n);
      if (ec == asio::error::eof) {
        // The body ends with the connection, or ends too early.
        if (!parser->got_some()) return finish(self, beast_http::error::end_of_stream);
        ec = {};
        parser->put_eof(ec);
        return finish(self, ec);
      }
      if (ec) return finish(self, ec);
    }
    if (buffer->size() > 0) {
      const std::size_t used = parser->put(buffer->data(), ec);
      buffer->consume(used);
      taken += used;
      if (ec != beast_http::error::need_more) return finish(self, ec);
      line_ends_checked = line_ends_checked > used ? line_ends_checked - used : 0;
      if (detail::waits_on_bare_line_end(*buffer, line_ends_checked)) {
        return finish(self, beast_http::error::bad_line_ending);
      }
    }
    const std::size_t room = boost::beast::read_size(*buffer, 65536);
    if (room == 0) return finish(self, beast_http::error::buffer_overflow);
    reading = true;
    waited = true;
    stream->async_read_some(buffer->prepare(room), std::move(self));
  }

 private:
  // As Beast's own read: the caller's handler never runs inside the call that started the read,
  // so that a caller that reads in a loop from bytes already here does not nest deeper each time.
  template <class Self>
  void finish(Self& self, boost::system::error_code ec) {
    if (waited) return self.complete(ec, taken);
    posted = true;
    outcome = ec;
    asio::post(std::move(self));
  }
};

}  // namespace

namespace detail {

void start_read_body_some(shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
                          beast_http::basic_parser<false>& parser, shared::CallerExecutor executor,
                          ReadBodyHandler handler) {
  compose_on<void(boost::system::error_code, std::size_t)>(
      stream, std::move(executor), std::move(handler), ReadBodySome{&stream, &buffer, &parser});
}

void start_read_response_head(shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
                              ResponseHeadReader& reader, ProgressLimit limit,
                              shared::ConnectionDeadline* deadline, shared::CallerExecutor executor,
                              ReadHeadHandler handler) {
  compose_on<void(boost::system::error_code, boost::beast::error_code)>(
      stream, std::move(executor), std::move(handler),
      ReadResponseHead{&stream, &buffer, &reader, limit, deadline});
}

}  // namespace detail

}  // namespace kestro::proxy::protocols::http
