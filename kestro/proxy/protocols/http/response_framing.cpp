#include "kestro/proxy/protocols/http/response_framing.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <string>
#include <string_view>

namespace kestro::proxy::protocols::http {

namespace beast_http = boost::beast::http;

namespace {

// `value`'s elements without those `drop` matches, joined by ", " into `out`; with `last_only`
// only the last element is judged.
template <class Drop>
void filter_elements(std::string& out, std::string_view value, Drop&& drop, bool last_only) {
  const beast_http::token_list elements(value);
  for (auto it = elements.begin(); it != elements.end();) {
    const std::string_view element(it->data(), it->size());
    const bool is_last = ++it == elements.end();
    if ((!last_only || is_last) && drop(element)) continue;
    if (!out.empty()) out += ", ";
    out += element;
  }
}

// Sets or removes the "chunked" coding at the end of the Transfer-Encoding, as a message's
// framing changes: a coding before it stays.
void set_chunked_coding(MessageHead& head, bool chunked) {
  const auto field = head.find(beast_http::field::transfer_encoding);
  if (field == head.end()) {
    if (chunked) head.set(beast_http::field::transfer_encoding, "chunked");
    return;
  }
  const std::string_view value = field->value();
  const beast_http::token_list codings(value);
  std::string_view last;
  for (const auto& coding : codings) last = std::string_view(coding.data(), coding.size());
  const bool ends_chunked = boost::beast::iequals(last, "chunked");
  if (chunked) {
    if (ends_chunked) return;
    std::string joined(value);
    joined += ", chunked";
    head.set(beast_http::field::transfer_encoding, joined);
    return;
  }
  std::string kept;
  filter_elements(
      kept, value, [](std::string_view e) { return boost::beast::iequals(e, "chunked"); }, true);
  if (kept.empty()) {
    head.erase(beast_http::field::transfer_encoding);
  } else {
    head.set(beast_http::field::transfer_encoding, kept);
  }
}

// The body goes chunked or not; a length no longer holds.
void set_chunked(MessageHead& head, bool chunked) {
  set_chunked_coding(head, chunked);
  head.erase(beast_http::field::content_length);
}

// The Connection field of an HTTP/1.1 message says whether the connection stays: "close" when
// it does not, neither "close" nor "keep-alive" when it does; other elements stay.
void set_keep_alive(MessageHead& head, bool keep_alive) {
  const auto field = head.find(beast_http::field::connection);
  if (field == head.end()) {
    if (!keep_alive) head.set(beast_http::field::connection, "close");
    return;
  }
  const std::string_view value = field->value();
  std::string kept;
  filter_elements(
      kept, value,
      [&](std::string_view e) {
        return boost::beast::iequals(e, "keep-alive") ||
               (keep_alive && boost::beast::iequals(e, "close"));
      },
      false);
  if (!keep_alive) {
    if (kept.empty()) {
      kept = "close";
    } else if (!beast_http::token_list(value).exists("close")) {
      kept += ", close";
    }
  }
  if (kept.empty()) {
    head.erase(beast_http::field::connection);
  } else {
    head.set(beast_http::field::connection, kept);
  }
}

}  // namespace

bool response_has_body(beast_http::verb method, unsigned status) {
  if (method == beast_http::verb::head) return false;
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

void set_content_length(MessageHead& head, std::uint64_t length) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), length).ptr;
  head.set(beast_http::field::content_length,
           std::string_view(digits, static_cast<std::size_t>(end - digits)));
  set_chunked_coding(head, false);
}

bool settle_response(MessageHead& head, const Body& body, const ResponseWriting& how) {
  head.version(11);
  // A proxy keeps no persistent connection with an HTTP/1.0 client, whatever it asked for: its
  // keep-alive is an older scheme that an intermediary cannot keep its promises on.
  bool keep_alive = how.keep_alive && how.client_http11;
  if (beast_http::token_list(head[beast_http::field::connection]).exists("close")) {
    keep_alive = false;
  }
  if (!how.client_http11 && head.chunked()) {
    // The body is ended by closing the connection instead.
    set_chunked(head, false);
    keep_alive = false;
  }
  if (how.has_body && body.is_streaming() && !body.is_replaced() &&
      head.find(beast_http::field::content_length) == head.end() && !head.chunked()) {
    if (how.client_http11) {
      set_chunked(head, true);
    } else {
      keep_alive = false;
    }
  }
  set_keep_alive(head, keep_alive);
  return keep_alive;
}

}  // namespace kestro::proxy::protocols::http
