// The engine's forwarding side: raw response bytes from a server workload, read by the forwarding
// that ends the request chain (ConnectToServer: the response head, interim answers skipped) and
// then by the response's body it leaves in the message, in pieces of 4 KiB, to its end.
//
// Run it with inputs longer than the engine's largest read bound (a 64 KiB head or trailer
// section) and with its dictionary, a scratch corpus first (one command line):
//
//   build-fuzz/fuzz/proxy_forwarding_response_fuzz -max_len=140000 -timeout=20 -rss_limit_mb=2048
//     -dict=fuzz/proxy_forwarding_response_fuzz.dict
//     /tmp/scratch-proxy_forwarding_response_fuzz fuzz/corpus/proxy_forwarding_response_fuzz
//
// The peer is a plain TCP acceptor on 127.0.0.1 (port 0) in this process, on the same io_context
// as the engine: it reads the forwarded request, writes the input's answer, and closes, so no
// read of the engine can wait for more.
//
// Input: an optional first line "HEAD" or "POST" (the request's method; GET otherwise), then the
// answer bytes.
//
// Only the peer is ever reached: connect(2) is refused for every address but the peer's, so a
// name lookup of the engine's own reaches no name server, and getaddrinfo(3) resolves numeric
// hosts only.
//
// What the engine makes of the answer is modelled with its bounds: each response head of at most
// 64 KiB, chunk-size lines of at most 4 KiB and a trailer section of at most 64 KiB
// (fuzz/http_framing.hpp); Beast reads the grammar, with a status line "HTTP/1.1 200" (no
// reason phrase, no space before it) taken as complete. The engine asked for no protocol switch,
// so a 101 fails the exchange; so do a Content-Length beyond 2^63-1 and a Transfer-Encoding
// other than the one coding "chunked" (in any case), since neither can be passed on. Where
// Transfer-Encoding comes with Content-Length, or the status lies outside 100-599, either
// outcome is right.
//
// First the engine's reading of the answer (each head by ResponseHeadReader, the final one's body
// by BodyParser) is held to the reading it replaced, Beast's response parser with the engine's
// bounds, on the same bytes cut the same ways (fuzz/response_reading_differential.hpp): every
// outcome, value and body byte must agree.
//
// Then, end to end: nothing escapes as an exception; the exchange completes (a hang is a finding);
// the forwarded request parses, has an origin-form target and one Host field, asks to close the
// connection ("Connection: close", the engine's own) and carries none of the request's
// hop-by-hop fields (Connection-named, Keep-Alive, Proxy-Connection, TE, Upgrade,
// Proxy-Authorization); a response comes back exactly when the answer's head is readable and
// its framing can be passed on, with its three-digit final status (never an interim one or 101),
// and a head that parses again once written; that head has no Connection, Keep-Alive,
// Proxy-Connection, TE or Upgrade field, none that the answer's Connection named, and framing of
// the engine's own: one plain decimal Content-Length or "Transfer-Encoding: chunked", never
// both, neither on a 204; a body within the bounds reads whole, to the same bytes; a body that
// breaks or goes over a bound fails (or fails the response before its head is returned); no
// piece is longer than asked for and nothing of the body is held in memory; no connection to the
// peer outlives the exchange.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/http_framing.hpp"
#include "fuzz/intermediary_rules.hpp"
#include "fuzz/loopback_peer.hpp"
#include "fuzz/peer_only_connect.hpp"
#include "fuzz/response_reading_differential.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/proxy/protocols/http/filters/connect_to_server.hpp"
#include "kestro/proxy/protocols/http/message_io.hpp"
#include "kestro/testing/proxy/protocols/shared/client_watch_support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace engine = kestro::proxy::protocols::http;
using kestro::fuzz::http_framing::Bounds;
using kestro::fuzz::http_framing::Digest;
using kestro::fuzz::http_framing::Fed;
using kestro::fuzz::http_framing::feed;
namespace rules = kestro::fuzz::intermediary;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 4096;
constexpr std::string_view kRequestBody = "a=1";
// Interim answers beyond these may be cut off by the engine as it likes.
constexpr std::size_t kJudgedInterims = 16;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "proxy_forwarding_response_fuzz: %s\n", what);
  std::abort();
}

struct Peer {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string port_text;
  std::string answer;
  std::size_t live_connections = 0;
};

asio::awaitable<void> serve(Peer& peer, tcp::socket socket, std::string answer) {
  beast::flat_buffer buffer;
  http::request_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  char scratch[1024];
  beast::error_code ec;
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof(scratch);
    auto [read_ec, n] = co_await http::async_read(socket, buffer, parser, kAsTuple);
    (void)n;
    if (read_ec == http::error::need_buffer) continue;
    ec = read_ec;
    break;
  }
  if (!parser.is_done()) finding("the engine forwarded a request that fails to parse");
  const auto& head = parser.get();
  if (head.target() != "/x?q=1") finding("the forwarded target is not in origin form");
  // The request's own hop-by-hop fields stay behind; the engine asks for the close itself.
  if (const char* fault = rules::hop_by_hop_fault(head)) {
    std::fprintf(stderr, "forwarded request: %s\n", fault);
    finding("a forwarded request with a field of the hop it came over");
  }
  if (head[http::field::connection] != "close")
    finding("a forwarded request that does not ask to close the connection");
  if (head.count(http::field::proxy_authorization) > 0 || head.count("X-Hop") > 0)
    finding("a forwarded request with a field that its Connection named or that is for the proxy");
  if (head.count(http::field::host) != 1) finding("a forwarded request without one Host field");
  // The answer goes out whatever came in, and the connection ends after it.
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(answer), kAsTuple);
  (void)wec;
  (void)written;
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  --peer.live_connections;
}

asio::awaitable<void> accept_loop(Peer& peer) {
  for (;;) {
    auto [ec, socket] = co_await peer.acceptor.async_accept(kAsTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    ++peer.live_connections;
    asio::co_spawn(peer.io, serve(peer, std::move(socket), peer.answer), asio::detached);
  }
}

Peer& the_peer() {
  static Peer* peer = [] {
    auto* p = new Peer;
    const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
    p->acceptor.open(where.protocol());
    p->acceptor.set_option(tcp::acceptor::reuse_address(true));
    p->acceptor.bind(where);
    p->acceptor.listen();
    const std::uint16_t port = p->acceptor.local_endpoint().port();
    p->port_text = std::to_string(port);
    kestro::fuzz::g_peer_port_be.store(htons(port));
    asio::co_spawn(p->io, accept_loop(*p), asio::detached);
    return p;
  }();
  return *peer;
}

enum class Expect { Yes, No, Either };

struct Expected {
  // A response comes back; when it does, with `status` unless that is 0.
  Expect response = Expect::No;
  unsigned status = 0;
  // Its body reads whole, to these bytes. A body that breaks may fail the response instead.
  Expect whole_body = Expect::Either;
  Digest body;
  // The fields that the final head's "Connection" names: none of them comes back.
  std::vector<std::string> named;
};

// Whether the engine passes a final head's framing on: a Transfer-Encoding of exactly one
// coding, "chunked", that the parser reads as such, and a length within the bound next hops
// read. Transfer-Encoding beside Content-Length may be refused or read as chunked.
enum class Framing { Taken, Refused, Unsure };

Framing response_framing(const http::response_parser<http::buffer_body>& parser) {
  const auto& head = parser.get();
  const auto length = parser.content_length();
  if (length && *length > rules::kContentLengthLimit) return Framing::Refused;
  const auto codings = rules::transfer_codings(head);
  if (!codings.present) return Framing::Taken;
  if (head.count(http::field::content_length) > 0) return Framing::Unsure;
  if (codings.count == 0) return Framing::Taken;
  if (codings.count == 1 && codings.only_chunked && parser.chunked()) return Framing::Taken;
  return Framing::Refused;
}

Expected expected_outcome(std::string_view bytes, http::verb method) {
  Expected expected;
  std::string completed;
  for (std::size_t interims = 0;; ++interims) {
    // Each head is read as the engine reads it: "HTTP/1.1 200" with its space put in.
    completed = kestro::fuzz::http_framing::with_status_line_completed(bytes);
    std::string_view answer = completed;
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(engine::kHeaderLimit);
    parser.body_limit(boost::none);
    if (method == http::verb::head) parser.skip(true);
    beast::error_code ec;
    const std::size_t head_size = parser.put(asio::buffer(answer.data(), answer.size()), ec);
    if (!parser.is_header_done()) {
      if (interims > kJudgedInterims) expected.response = Expect::Either;
      return expected;
    }
    // The parser bounds only what it has not consumed yet, the engine the head as a whole; at the
    // bound itself, where the head's last bytes fall in a read decides, either answer goes.
    if (head_size > engine::kHeaderLimit + 4) return expected;
    if (head_size + 4 >= engine::kHeaderLimit) {
      expected.response = Expect::Either;
      return expected;
    }
    const unsigned status = parser.get().result_int();
    // The rest after this head, in the bytes as they came (without a space put in).
    bytes.remove_prefix(head_size - (completed.size() - bytes.size()));
    answer.remove_prefix(head_size);
    if (interims > kJudgedInterims) {
      expected.response = Expect::Either;
      return expected;
    }
    // A status outside 100-599 may be taken for a malformed answer, or for an interim one.
    if (status < 100 || status > 599) {
      expected.response = Expect::Either;
      return expected;
    }
    // No protocol switch was asked for: one is a server workload speaking out of turn.
    if (status == 101) return expected;
    if (status < 200) continue;
    expected.status = status;
    expected.named = rules::connection_named(parser.get());
    const Framing framing = response_framing(parser);
    if (framing == Framing::Refused) return expected;
    // Unless the body is known to read whole, the engine may look into it before it gives the
    // head back, and fail there.
    expected.response = Expect::Either;
    if (framing == Framing::Unsure) return expected;
    Bounds bounds = Bounds::Within;
    if (!parser.is_done() && parser.chunked())
      bounds = kestro::fuzz::http_framing::chunked_bounds(answer);
    if (bounds == Bounds::Unsure) return expected;
    if (bounds == Bounds::Over) {
      expected.whole_body = Expect::No;
      return expected;
    }
    std::size_t used = 0;
    const Fed fed = parser.is_done()
                        ? Fed::Done
                        : feed(parser, answer, used, [&](auto piece) { expected.body.add(piece); });
    expected.whole_body = fed == Fed::Done ? Expect::Yes : Expect::No;
    if (fed == Fed::Done) expected.response = Expect::Yes;
    return expected;
  }
}

struct Outcome {
  bool responded = false;
  unsigned status = 0;
  std::string head_text;
  bool body_whole = false;
  Digest body;
};

asio::awaitable<Outcome> exchange(engine::HttpRequest request) {
  Outcome out;
  engine::filters::ForwardingLimits limits;
  // Long enough that a wait for bytes that never come shows as a hang, not as a time-out.
  limits.connect = std::chrono::seconds(60);
  limits.progress = std::chrono::seconds(60);
  engine::WorkloadMessage message;
  message.request = std::move(request);
  kestro::proxy::protocols::shared::BaseContext context;
  context.client_watch = kestro::proxy::protocols::shared::testing::no_client_watch();
  co_await engine::filters::ConnectToServer(limits).send_out_request(message, context);
  // A failure is the engine's 504, with its text in the context.
  if (context.error_message) co_return out;
  auto& response = message.response;
  out.responded = true;
  out.status = response->head.result_int();
  out.head_text.resize(response->head.wire_size());
  response->head.put_wire(out.head_text.data());
  char piece[kPiece];
  for (;;) {
    auto n = co_await response->body.read_some(asio::buffer(piece, sizeof(piece)));
    if (!n) co_return out;
    if (*n > sizeof(piece)) finding("a body piece longer than the room given");
    if (response->body.bytes().size() > kPiece) finding("a streamed body held in memory");
    if (*n == 0) break;
    out.body.add(std::string_view(piece, *n));
  }
  out.body_whole = true;
  co_return out;
}

engine::HttpRequest make_request(http::verb method, const std::string& port) {
  engine::HttpRequest request;
  request.head.method(method);
  request.head.target("http://127.0.0.1:" + port + "/x?q=1");
  request.head.version(11);
  request.head.set(http::field::host, "127.0.0.1:" + port);
  // Fields of the hop the request came over, which forwarding leaves behind.
  request.head.insert(http::field::connection, "X-Hop, keep-alive");
  request.head.insert("X-Hop", "1");
  request.head.insert(http::field::keep_alive, "timeout=5");
  request.head.insert(http::field::te, "trailers");
  request.head.insert(http::field::upgrade, "h2c");
  request.head.insert(http::field::proxy_connection, "keep-alive");
  request.head.insert(http::field::proxy_authorization, "Basic eDp5");
  if (method == http::verb::post) {
    request.head.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.head.set(http::field::content_length, std::to_string(kRequestBody.size()));
    request.body = engine::Body(std::string(kRequestBody));
  }
  return request;
}

bool judged(Expect expect, bool got) {
  return expect == Expect::Either || (expect == Expect::Yes) == got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Peer& peer = the_peer();

  http::verb method = http::verb::get;
  for (const auto& [name, verb] : {std::pair{std::string_view("HEAD"), http::verb::head},
                                   std::pair{std::string_view("POST"), http::verb::post}}) {
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '\n') {
      method = verb;
      text.remove_prefix(name.size() + 1);
      break;
    }
  }
  kestro::fuzz::response_reading::compare_readings(text, method == http::verb::head);

  peer.answer = std::string(text);
  const Expected expected = expected_outcome(text, method);

  Outcome out;
  try {
    out = kestro::core::run_task(peer.io, exchange(make_request(method, peer.port_text)));
    while (peer.live_connections > 0) {
      if (peer.io.run_one() == 0) peer.io.restart();
    }
    kestro::core::run_until_idle(peer.io);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "exception: %s\n", error.what());
    finding("an exception escaped");
  }

  if (out.responded) {
    if (out.status > 999) finding("a status that is not three digits");
    if (out.status >= 100 && out.status < 200 && out.status != 101)
      finding("an interim response returned as final");
    http::response_parser<http::empty_body> reparsed;
    reparsed.header_limit(1024 * 1024);
    beast::error_code ec;
    reparsed.put(asio::buffer(out.head_text), ec);
    if (!reparsed.is_header_done()) finding("a returned head that does not parse once written");
    const auto& head = reparsed.get();
    if (const char* fault = rules::hop_by_hop_fault(head)) {
      std::fprintf(stderr, "returned head: %s\n", fault);
      finding("a returned head with a field of the hop it came over");
    }
    if (head.count(http::field::connection) > 0) finding("a returned head with a Connection field");
    for (const auto& name : expected.named) {
      if (head.count(name) > 0) {
        std::fprintf(stderr, "returned head: \"%s\"\n", name.c_str());
        finding("a returned head with a field that the answer's Connection named");
      }
    }
    const bool body_allowed = !(out.status < 200 || out.status == 204);
    if (const char* fault = rules::framing_fault(head, body_allowed)) {
      std::fprintf(stderr, "returned head: %s\n", fault);
      finding("a returned head whose framing is not the engine's own");
    }
  }
  if (!judged(expected.response, out.responded))
    finding(out.responded ? "a response from an answer whose head the engine cannot read"
                          : "no response from an answer with a readable head");
  if (out.responded) {
    if (expected.status != 0 && out.status != expected.status)
      finding("a status other than the answer's");
    if (!judged(expected.whole_body, out.body_whole))
      finding(out.body_whole ? "a body read whole that breaks or goes over a bound"
                             : "a body within the bounds that fails to read");
    if (expected.whole_body == Expect::Yes && !(out.body == expected.body))
      finding("a body other than the answer's");
  }
  return 0;
}
