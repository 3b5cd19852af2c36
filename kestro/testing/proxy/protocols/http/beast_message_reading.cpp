#include "kestro/testing/proxy/protocols/http/beast_message_reading.hpp"

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <string>

#include "kestro/proxy/protocols/http/stream_operation_steps.hpp"

namespace kestro::proxy::protocols::http::testing_support {

namespace beast_http = boost::beast::http;
namespace asio = boost::asio;

namespace {

using http::detail::arm;
using http::detail::cancelled_failure;
using http::detail::compose_on;
using http::detail::disarm;
using http::detail::waits_on_bare_line_end;

// A status line without the space before its (empty) reason phrase, "HTTP/1.1 200": common
// servers send it and common clients read it. The parser wants the space, so it is put in.
void complete_bare_status_line(boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view read(static_cast<const char*>(data.data()), data.size());
  const std::size_t end = read.find("\r\n");
  if (end != 12 || !read.starts_with("HTTP/1.") || read[8] != ' ') return;
  for (std::size_t at = 9; at < 12; ++at) {
    if (read[at] < '0' || read[at] > '9') return;
  }
  std::string completed;
  completed.reserve(read.size() + 1);
  completed.append(read.substr(0, end)).append(" ").append(read.substr(end));
  buffer.consume(buffer.size());
  const auto room = buffer.prepare(completed.size());
  asio::buffer_copy(room, asio::buffer(completed));
  buffer.commit(completed.size());
}

// read_message_head's steps: parse what the buffer holds, read more while the head is not whole.
template <bool isRequest>
struct ReadMessageHead {
  shared::ProxyStream* stream;
  boost::beast::flat_buffer* buffer;
  beast_http::parser<isRequest, beast_http::buffer_body>* parser;
  bool (*may_begin)(std::string_view);
  ProgressLimit limit;
  shared::ConnectionDeadline* deadline;
  std::size_t consumed = 0;
  // The bytes past what the parser took that were found free of a bare line end.
  std::size_t line_ends_checked = 0;
  bool reading = false;

  template <class Self>
  void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
    if (reading) {
      reading = false;
      disarm(limit, deadline, ec);
      buffer->commit(n);
      if (ec == asio::error::eof) {
        if (buffer->size() == 0 && !parser->got_some()) {
          return self.complete(boost::system::error_code{}, beast_http::error::end_of_stream);
        }
        return self.complete(boost::system::error_code{}, beast_http::error::partial_message);
      }
      if (ec) return self.complete(boost::system::error_code{}, ec);
    }
    if (buffer->size() > 0) {
      const auto data = buffer->data();
      if (may_begin != nullptr && !parser->got_some() &&
          !may_begin(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
        return self.complete(boost::system::error_code{}, beast_http::error::bad_method);
      }
      if constexpr (!isRequest) {
        // The parser reads the head only once all of it is there.
        if (consumed == 0) complete_bare_status_line(*buffer);
      }
      const std::size_t used = parser->put(buffer->data(), ec);
      buffer->consume(used);
      consumed += used;
      if (ec && ec != beast_http::error::need_more)
        return self.complete(boost::system::error_code{}, ec);
      line_ends_checked = line_ends_checked > used ? line_ends_checked - used : 0;
      if (ec && waits_on_bare_line_end(*buffer, line_ends_checked)) {
        return self.complete(boost::system::error_code{}, beast_http::error::bad_line_ending);
      }
      if (parser->is_header_done()) {
        if (consumed > kHeaderLimit)
          return self.complete(boost::system::error_code{}, beast_http::error::header_limit);
        return self.complete(boost::system::error_code{}, boost::beast::error_code{});
      }
      // What is parsed and what waits count together.
      if (consumed + buffer->size() >= kHeaderLimit) {
        return self.complete(boost::system::error_code{}, beast_http::error::header_limit);
      }
    }
    const std::size_t room = boost::beast::read_size(*buffer, 65536);
    if (room == 0)
      return self.complete(boost::system::error_code{}, beast_http::error::header_limit);
    if (self.cancelled() != asio::cancellation_type::none) {
      return self.complete(cancelled_failure(), boost::beast::error_code{});
    }
    arm(*stream, limit, deadline);
    reading = true;
    stream->async_read_some(buffer->prepare(room), std::move(self));
  }
};

template <bool isRequest>
void start_reading_head(shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
                        beast_http::parser<isRequest, beast_http::buffer_body>& parser,
                        bool (*may_begin)(std::string_view), ProgressLimit limit,
                        shared::ConnectionDeadline* deadline, shared::CallerExecutor executor,
                        ReadHeadHandler handler) {
  compose_on<void(boost::system::error_code, boost::beast::error_code)>(
      stream, std::move(executor), std::move(handler),
      ReadMessageHead<isRequest>{&stream, &buffer, &parser, may_begin, limit, deadline});
}

}  // namespace

namespace detail {

void start_read_message_head(shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
                             beast_http::parser<true, beast_http::buffer_body>& parser,
                             bool (*may_begin)(std::string_view), ProgressLimit limit,
                             shared::ConnectionDeadline* deadline, shared::CallerExecutor executor,
                             ReadHeadHandler handler) {
  start_reading_head(stream, buffer, parser, may_begin, limit, deadline, std::move(executor),
                     std::move(handler));
}

void start_read_message_head(shared::ProxyStream& stream, boost::beast::flat_buffer& buffer,
                             beast_http::parser<false, beast_http::buffer_body>& parser,
                             bool (*may_begin)(std::string_view), ProgressLimit limit,
                             shared::ConnectionDeadline* deadline, shared::CallerExecutor executor,
                             ReadHeadHandler handler) {
  start_reading_head(stream, buffer, parser, may_begin, limit, deadline, std::move(executor),
                     std::move(handler));
}

}  // namespace detail

template <bool isRequest>
std::optional<std::string_view> regenerate_framing(
    boost::beast::http::header<isRequest>& head,
    const boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser,
    bool body_allowed) {
  const auto length = parser.content_length();
  if (length && *length > kContentLengthLimit) return "Content-Length out of range";
  // One walk over the fields in their order, rather than a search of the name index for each
  // question: the index compares names without regard to case, letter by letter. The codings are
  // those of the first Transfer-Encoding field and the ones right after it.
  std::size_t codings = 0;
  bool only_chunked = true;
  std::size_t encodings = 0;
  bool first_run_over = false;
  std::size_t lengths = 0;
  boost::beast::string_view first_encoding;
  boost::beast::string_view first_length;
  for (const auto& field : head) {
    if (field.name() == beast_http::field::transfer_encoding) {
      if (encodings++ == 0) first_encoding = field.value();
      if (first_run_over) continue;
      const beast_http::opt_token_list list(field.value());
      if (!beast_http::validate_list(list)) only_chunked = false;
      for (const auto& coding : list) {
        ++codings;
        if (!boost::beast::iequals(coding, "chunked")) only_chunked = false;
      }
      continue;
    }
    if (encodings > 0) first_run_over = true;
    if (field.name() == beast_http::field::content_length && lengths++ == 0) {
      first_length = field.value();
    }
  }
  if (codings > 0 && (codings != 1 || !only_chunked || !parser.chunked())) {
    return "unsupported Transfer-Encoding";
  }
  if (body_allowed) {
    // The usual head is already in the engine's spelling, and keeps its order.
    if (parser.chunked() && codings == 1 && lengths == 0 && first_encoding == "chunked") {
      return std::nullopt;
    }
    if (!parser.chunked() && encodings == 0) {
      if (!length && lengths == 0) return std::nullopt;
      if (length && lengths == 1) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof(digits), *length).ptr;
        if (first_length ==
            boost::beast::string_view(digits, static_cast<std::size_t>(end - digits))) {
          return std::nullopt;
        }
      }
    }
  }
  if (lengths > 0) head.erase(beast_http::field::content_length);
  if (encodings > 0) head.erase(beast_http::field::transfer_encoding);
  if (!body_allowed) return std::nullopt;
  if (parser.chunked()) {
    head.set(beast_http::field::transfer_encoding, "chunked");
  } else if (length) {
    head.set(beast_http::field::content_length, std::to_string(*length));
  }
  return std::nullopt;
}

template std::optional<std::string_view> regenerate_framing(
    beast_http::header<true>&, const beast_http::parser<true, beast_http::buffer_body>&, bool);
template std::optional<std::string_view> regenerate_framing(
    beast_http::header<false>&, const beast_http::parser<false, beast_http::buffer_body>&, bool);

}  // namespace kestro::proxy::protocols::http::testing_support
