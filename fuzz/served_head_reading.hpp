#pragma once
// The reference reading of a request head, driven in memory: Beast's own request parser (which
// stores the head it reads) read through read_message_head over a ProxyStream whose bytes are all
// read ahead (no socket is opened; a read past them fails with bad_descriptor, which stands for
// "the client has sent nothing more yet"), then the checks the served connection made of a
// received head before it read heads with RequestHeadReader, written here on the stored head.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/request_target_reference.hpp"
#include "kestro/proxy/protocols/http/message_io.hpp"
#include "kestro/proxy/protocols/http/request_head.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/testing/proxy/protocols/http/beast_hop_by_hop.hpp"
#include "kestro/testing/proxy/protocols/http/beast_message_reading.hpp"

namespace kestro::fuzz::served_head {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace engine = kestro::proxy::protocols::http;
namespace reference = kestro::proxy::protocols::http::testing_support;

constexpr std::string_view kHttp2PrefaceLine = "PRI * HTTP/2.0";

// The start-of-connection check is one function, shared by both readers.
inline bool may_begin_request(std::string_view bytes) {
  return engine::bad_method_at(bytes) == std::string_view::npos;
}

// The framing a request may have.
inline std::optional<std::string_view> framing_refusal(const http::request_header<>& head) {
  bool has_transfer_encoding = false;
  std::size_t codings = 0;
  bool only_chunked = true;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    has_transfer_encoding = true;
    const http::opt_token_list list(field.value());
    if (!http::validate_list(list)) only_chunked = false;
    for (const auto& coding : list) {
      ++codings;
      if (!boost::beast::iequals(coding, "chunked")) only_chunked = false;
    }
  }
  if (!has_transfer_encoding) return std::nullopt;
  if (head.version() < 11) return "Transfer-Encoding in an HTTP/1.0 request";
  if (head.find(http::field::content_length) != head.end()) {
    return "both Transfer-Encoding and Content-Length in a request";
  }
  if (codings != 1 || !only_chunked) return "unsupported Transfer-Encoding";
  return std::nullopt;
}

// Whether `host_port` writes a port of digits alone (after an optional '+') above 65535: after
// "]:" for an IP literal, else after the one ':' of a name or an IPv4 address.
inline bool port_out_of_range(std::string_view host_port) {
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (host_port.starts_with('[')) {
    if (colon == 0 || host_port[colon - 1] != ']') return false;
  } else if (host_port.find(':') != colon) {
    return false;
  }
  std::string_view port = host_port.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return false;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
  }
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return port.size() > 5 || (port.size() == 5 && port > "65535");
}

// A port out of range in the target's authority, or in the Host field as the steps get it.
inline std::optional<std::string_view> port_refusal(const http::request_header<>& head) {
  const auto parsed = target_reference::read(head.target());
  if (parsed && (parsed->form == kestro::proxy::protocols::shared::TargetForm::kAbsolute ||
                 parsed->form == kestro::proxy::protocols::shared::TargetForm::kAuthority)) {
    const auto host_and_port = parsed->authority.encoded_host_and_port();
    if (port_out_of_range(std::string_view(host_and_port.data(), host_and_port.size()))) {
      return "port out of range in the request target";
    }
  }
  const auto host = head.find(http::field::host);
  if (host != head.end() && port_out_of_range(host->value())) {
    return "port out of range in the Host field";
  }
  return std::nullopt;
}

// The received head made the one the steps get.
inline std::optional<std::string_view> take_received_head(
    http::request_header<>& head, const http::request_parser<http::buffer_body>& parser) {
  if (head.count(http::field::host) > 1) return "more than one Host field";
  if (const auto refusal = reference::regenerate_framing(head, parser)) return refusal;
  if (head.method() == http::verb::connect) return port_refusal(head);
  reference::remove_hop_by_hop_fields(head);
  const std::string_view target = head.target();
  if (!target.empty() && target.front() != '/' && head.find(http::field::host) != head.end()) {
    const auto parsed = target_reference::read(target);
    if (parsed && parsed->form == kestro::proxy::protocols::shared::TargetForm::kAbsolute &&
        !parsed->authority.encoded_host().empty()) {
      const auto host_and_port = parsed->authority.encoded_host_and_port();
      const boost::beast::string_view authority(host_and_port.data(), host_and_port.size());
      if (head[http::field::host] != authority) head.set(http::field::host, authority);
    }
  }
  return port_refusal(head);
}

// Where the head at the start of `bytes` (up to its end, or all of the first kHeaderLimit bytes
// while it has none) is seen to end a line otherwise than with CRLF: the index of an LF alone, or
// of the byte after a CR that is not LF; npos when it does not. A CR that is the last byte so far
// ends nothing yet.
inline std::size_t line_ended_otherwise_at(std::string_view bytes) {
  const std::string_view window = bytes.substr(0, engine::kHeaderLimit);
  const std::size_t end = window.find("\r\n\r\n");
  const std::string_view head = end == std::string_view::npos ? window : window.substr(0, end + 4);
  for (std::size_t at = head.find_first_of("\r\n"); at != std::string_view::npos;
       at = head.find_first_of("\r\n", at + 2)) {
    if (head[at] == '\n') return at;
    if (at + 1 == head.size()) return std::string_view::npos;
    if (head[at + 1] != '\n') return at + 1;
  }
  return std::string_view::npos;
}

// What the reference reading made of the bytes.
struct Reading {
  enum class Kind { kNeedMore, kComplete, kRefused };
  Kind kind = Kind::kNeedMore;
  // kRefused: the answer's status (0: none) and the reason logged.
  unsigned status = 0;
  std::string reason;
  // kComplete: the parser, its head as received, and the bytes it took.
  std::optional<http::request_parser<http::buffer_body>> parser;
  http::request_header<> received;
  std::size_t consumed = 0;
  // kComplete: the head after take_received_head, as the filters get it.
  http::request_header<>* taken = nullptr;
};

inline asio::io_context& context() {
  static asio::io_context io;
  return io;
}

// Reads `bytes` as the reference reads a request head from a client that has sent just them. With
// `keep_received`, the received head is copied before the serving's checks change it.
inline void read(std::string_view bytes, Reading& out, bool keep_received = true) {
  // A head whose lines end otherwise is refused as soon as such a line end is there, unless a
  // method that is none showed before it.
  if (const std::size_t line = line_ended_otherwise_at(bytes);
      line != std::string_view::npos && line < engine::bad_method_at(bytes)) {
    out.kind = Reading::Kind::kRefused;
    const bool http2 = bytes.starts_with(kHttp2PrefaceLine);
    out.status = http2 ? 0 : 400;
    out.reason = http2 ? "invalid HTTP version parsed (found HTTP2 preface)" : "bad line ending";
    return;
  }
  auto& io = context();
  proxy::protocols::shared::ProxyStream stream{asio::ip::tcp::socket(io)};
  stream.push_front(bytes);
  boost::beast::flat_buffer buffer;
  kestro::proxy::protocols::shared::ChunkLineGuard guard;
  auto& parser = out.parser.emplace();
  // As the serving's RequestReader makes them.
  buffer.reserve(4096);
  reference::bound_reading(parser, buffer, guard);
  boost::beast::error_code ec;
  bool finished = false;
  reference::read_message_head(
      stream, buffer, parser, &may_begin_request, std::nullopt, nullptr,
      [&](boost::beast::error_code cancelled, boost::beast::error_code result) {
        if (cancelled) std::terminate();
        ec = result;
        finished = true;
      });
  io.restart();
  io.run();
  if (!finished) std::terminate();
  if (ec == asio::error::bad_descriptor) {
    out.kind = Reading::Kind::kNeedMore;
    return;
  }
  const auto refuse = [&](unsigned status, std::string_view reason) {
    out.kind = Reading::Kind::kRefused;
    out.status = status;
    out.reason = reason;
  };
  if (ec) {
    const auto unread = buffer.data();
    const std::string_view head(static_cast<const char*>(unread.data()), unread.size());
    if (head.starts_with(kHttp2PrefaceLine)) {
      refuse(0, "invalid HTTP version parsed (found HTTP2 preface)");
    } else if (ec == http::error::bad_version) {
      refuse(400, "invalid HTTP version parsed");
    } else if (engine::is_message_fault(ec)) {
      refuse(400, engine::read_failure_text(ec, guard, true));
    } else {
      refuse(0, ec.message());
    }
    return;
  }
  static char rest[16 * 1024];
  std::size_t ahead = 0;
  for (;;) {
    boost::system::error_code ignored;
    const std::size_t n = stream.read_available(asio::buffer(rest), ignored);
    if (n == 0) break;
    ahead += n;
  }
  out.consumed = bytes.size() - ahead - buffer.size();
  auto& received = parser.get();
  if (received.version() != 10 && received.version() != 11) {
    refuse(0, "invalid HTTP version parsed");
    return;
  }
  if (const auto refusal = framing_refusal(received)) {
    refuse(400, *refusal);
    return;
  }
  if (keep_received) out.received = received.base();
  if (const auto refusal = take_received_head(received.base(), parser)) {
    refuse(400, *refusal);
    return;
  }
  out.kind = Reading::Kind::kComplete;
  out.taken = &received.base();
}

}  // namespace kestro::fuzz::served_head
