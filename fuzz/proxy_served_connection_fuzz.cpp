// The proxy engine's served connection: raw bytes from a client workload on one connection,
// served by serve_connection_with_upgrades, whose requests are forwarded to a server workload.
//
// Run it with inputs longer than the engine's largest read bound (a 64 KiB head or trailer
// section) and with its dictionary, a scratch corpus first (one command line):
//
//   build-fuzz/fuzz/proxy_served_connection_fuzz -max_len=140000 -timeout=20 -rss_limit_mb=2048
//     -dict=fuzz/proxy_served_connection_fuzz.dict
//     /tmp/scratch-proxy_served_connection_fuzz fuzz/corpus/proxy_served_connection_fuzz
//
// Two in-process TCP listeners on 127.0.0.1 (port 0) share one io_context with the engine for
// every input: the front, whose accepted socket the engine serves, and the peer, the server
// workload. The peer reads each forwarded request (head and body, loosely: any failure just ends
// the reading), answers with the input's answer bytes whatever came in (a TLS hello too), and
// closes.
//
// Input: the client's bytes, optionally followed by "<<answer>>" and the peer's answer bytes
// (without one, the peer answers 200 with a two-byte body). "{port}" anywhere is replaced by the
// peer's port, so that an absolute-form target ("http://127.0.0.1:{port}/x") reaches the peer. The
// client writes its bytes, shuts its sending side down and reads until the end of the stream,
// while the engine serves.
//
// Only the peer is ever reached: connect(2) is refused for every address but the peer's, and the
// front's once per input for the client, so a name lookup of the engine's own reaches no name
// server and fails at once; getaddrinfo(3) resolves numeric hosts only.
//
// What the engine serves is modelled from the client's bytes with its bounds: a head of at most
// 64 KiB in HTTP/1.0 or 1.1, with one Host field at most and no port above 65535 in it or in the
// target; Transfer-Encoding only in HTTP/1.1, only as the one coding "chunked" (in any case),
// never with Content-Length; a Content-Length of at most 2^63-1; chunk-size lines of at most
// 4 KiB and a trailer section of at most 64 KiB (fuzz/http_framing.hpp). A request whose body
// breaks or is cut short is the last one served; a head the engine refuses ends the connection,
// with one "400 Bad Request" with an empty body at most (the client may miss even that one: the
// engine closes with the client's bytes unread, and the reset can overtake it); the HTTP/2
// preface gets no answer. The engine answers TRACE itself (405 with Allow), and OPTIONS with
// "Max-Forwards: 0" (200); it passes an OPTIONS with "Max-Forwards: N" on with N-1.
//
// What forwarding makes of a request is modelled too: the same method; the target in origin
// form, byte for byte; one Host field, an absolute-form target's authority (the userinfo left
// out) or else the client's; the engine's own "Connection: close" and none of the client's
// hop-by-hop fields (Connection-named ones but Host, Content-Length and Transfer-Encoding;
// Keep-Alive, Proxy-Connection, TE, Upgrade, Proxy-Authorization); every other field as it came,
// in order; the body's framing written anew (one plain length, or "chunked") and the same body.
//
// Checked: nothing escapes as an exception; the serving completes once the client has shut down
// (the io_context runs until then, so a hang is a finding) and no connection to the peer outlives
// it; every request head the peer receives parses, is HTTP/1.1 with an origin-form target, is
// no TRACE, has one Host field, the engine's own Connection, no hop-by-hop field and framing of
// the engine's own (never both Content-Length and Transfer-Encoding), and is, in order, what
// forwarding makes of a request the client sent; the peer gets no connection for a request the
// engine refuses and no whole request whose body the engine refuses; every response the client
// reads parses as HTTP/1.1 (a three-digit status, never 101; a 1xx is interim) and answers a
// request the client sent, HEAD ones without a body, or is the one refusal after them; its head
// has at most the engine's own "Connection: close", no Keep-Alive, Proxy-Connection, TE or
// Upgrade field, none that the peer's Connection named, framing of the engine's own (none on a
// 1xx or 204) and, to an HTTP/1.0 client, no Transfer-Encoding; an interim response is one
// "100 Continue", to an HTTP/1.1 request that asked for it, and only when the peer sent one;
// TRACE and OPTIONS with "Max-Forwards: 0" get the engine's own answer; only the last response
// may be cut short, inside its body; nothing follows a response that ends the connection or
// answers a request that ends it.

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/http_framing.hpp"
#include "fuzz/intermediary_rules.hpp"
#include "fuzz/loopback_peer.hpp"
#include "fuzz/served_head_reading.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/http/message_io.hpp"
#include "kestro/proxy/protocols/http/serving.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"

namespace {

// The listeners' ports in network byte order; 0 until they listen.
std::atomic<std::uint16_t> g_peer_port_be{0};
std::atomic<std::uint16_t> g_front_port_be{0};
// Set while the client connects to the front: the engine never reaches the front itself.
std::atomic<bool> g_front_open{false};

}  // namespace

// Every connection of this process goes to the peer, or to the front for the client, or nowhere.
extern "C" int connect(int fd, const struct sockaddr* address, socklen_t length) {
  bool allowed = false;
  if (address != nullptr && length >= sizeof(sockaddr_in) && address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (in->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      const std::uint16_t peer = g_peer_port_be.load();
      const std::uint16_t front = g_front_port_be.load();
      allowed = (peer != 0 && in->sin_port == peer) ||
                (front != 0 && in->sin_port == front && g_front_open.load());
    }
  }
  if (!allowed) {
    errno = ECONNREFUSED;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_connect, fd, address, length));
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace engine = kestro::proxy::protocols::http;
using kestro::proxy::protocols::shared::ProxyStream;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kAnswerSeparator = "<<answer>>";
constexpr std::string_view kDefaultAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// The peer reads heads that the engine would never accept from a client, so that a longer
// forwarded head shows up as what it is rather than as a limit.
constexpr std::uint32_t kPeerHeaderLimit = 1024 * 1024;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "proxy_served_connection_fuzz: %s\n", what);
  std::abort();
}

using kestro::fuzz::http_framing::Digest;
namespace rules = kestro::fuzz::intermediary;

// What the peer read of one forwarded request.
struct PeerRequest {
  // The head parsed; `head` holds it.
  bool parsed = false;
  http::request_header<> head;
  // The body read whole, to these bytes.
  bool whole = false;
  Digest body;
};

struct World {
  asio::io_context io;
  tcp::acceptor front{io};
  tcp::acceptor peer{io};
  tcp::endpoint front_endpoint;
  std::string peer_port_text;
  engine::ConnectionServices services;
  // The connections' event queue (services.event_queue), emptied after each input.
  std::shared_ptr<kestro::proxy::event_sending::EventQueue> events;
  // The current input's answer; peer connections that are reading or answering.
  std::string answer;
  std::size_t live_peer_connections = 0;
  // The input holds a CONNECT the engine serves: the peer may then get a tunnel's bytes, which
  // are the client's own and need not be a request the engine wrote.
  bool tunnel_possible = false;
  // This input's connections to the peer, and the requests on them that the peer read whole.
  std::size_t peer_connections = 0;
  std::size_t peer_whole_requests = 0;
  // What each of them read, in the order they came in: the engine forwards one request at a
  // time, so that is the order of the requests.
  std::vector<PeerRequest> peer_requests;
};

void listen_on_loopback(tcp::acceptor& acceptor) {
  const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
  acceptor.open(where.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(where);
  acceptor.listen();
}

bool is_end_of_input(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// One forwarded request: read it, answer, close.
asio::awaitable<void> answer_request(World& world, tcp::socket socket, std::string answer,
                                     std::size_t index) {
  beast::flat_buffer buffer;
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kPeerHeaderLimit);
  parser.body_limit(boost::none);
  char scratch[4096];
  beast::error_code ec;
  Digest body;
  // The head as it came, before the parser adds the trailer's fields to it.
  std::optional<http::request_header<>> head;
  try {
    auto [head_ec, head_n] = co_await http::async_read_header(socket, buffer, parser, kAsTuple);
    (void)head_n;
    ec = head_ec;
    if (parser.is_header_done()) head = parser.get().base();
    while (!ec && !parser.is_done()) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof(scratch);
      auto [read_ec, n] = co_await http::async_read(socket, buffer, parser, kAsTuple);
      (void)n;
      body.add(std::string_view(scratch, sizeof(scratch) - parser.get().body().size));
      if (read_ec == http::error::need_buffer) continue;
      ec = read_ec;
      break;
    }
  } catch (const std::length_error&) {
    // Beast's fields hold no value of 64 KiB or more: the engine forwarded one.
    finding("the engine forwarded a field longer than any bound it reads");
  }
  if (parser.is_done()) ++world.peer_whole_requests;
  if (index < world.peer_requests.size() && head) {
    auto& record = world.peer_requests[index];
    record.parsed = true;
    record.head = std::move(*head);
    record.whole = parser.is_done();
    record.body = body;
  }
  const auto got = buffer.data();
  const bool tls_hello = got.size() > 0 && *static_cast<const unsigned char*>(got.data()) == 0x16;
  if (!parser.is_header_done()) {
    // A head the engine wrote that a server cannot read is a finding; an engine that gave up
    // and closed before its head was out, or that began a TLS handshake, is not.
    if (ec && !is_end_of_input(ec) && !tls_hello && !world.tunnel_possible)
      finding("the engine forwarded a request head that fails to parse");
  } else {
    const auto target = parser.get().target();
    if ((target.empty() || target.front() != '/') && !world.tunnel_possible)
      finding("a forwarded target is not in origin form");
  }
  // The answer goes out whatever came in.
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(answer), kAsTuple);
  (void)wec;
  (void)written;
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  --world.live_peer_connections;
}

asio::awaitable<void> accept_loop(World& world) {
  for (;;) {
    auto [ec, socket] = co_await world.peer.async_accept(kAsTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    ++world.live_peer_connections;
    const std::size_t index = world.peer_connections++;
    world.peer_requests.resize(world.peer_connections);
    asio::co_spawn(world.io, answer_request(world, std::move(socket), world.answer, index),
                   asio::detached);
  }
}

World& the_world() {
  static World* world = [] {
    auto* w = new World;
    listen_on_loopback(w->front);
    listen_on_loopback(w->peer);
    w->front_endpoint = w->front.local_endpoint();
    const std::uint16_t peer_port = w->peer.local_endpoint().port();
    w->peer_port_text = std::to_string(peer_port);
    g_front_port_be.store(htons(w->front_endpoint.port()));
    g_peer_port_be.store(htons(peer_port));
    // A queue of the fuzz target's own, emptied after each input: millions of inputs' access
    // events do not pile up.
    w->events = std::make_shared<kestro::proxy::event_sending::EventQueue>();
    w->services.event_queue = w->events;
    asio::co_spawn(w->io, accept_loop(*w), asio::detached);
    return w;
  }();
  return *world;
}

using kestro::fuzz::with_port;

struct ClientSide {
  std::string received;
  bool writing = true;
  bool reading = true;
};

asio::awaitable<void> client_write(tcp::socket& socket, std::string bytes, ClientSide& side) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kAsTuple);
  (void)ec;
  (void)n;
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  side.writing = false;
}

asio::awaitable<void> client_read(tcp::socket& socket, ClientSide& side) {
  char chunk[8192];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
    side.received.append(chunk, n);
    if (ec) break;
  }
  side.reading = false;
}

using kestro::fuzz::http_framing::Bounds;
using kestro::fuzz::http_framing::Fed;
using kestro::fuzz::http_framing::feed;

// What the engine makes of the client's bytes.
struct ServedRequest {
  http::verb method = http::verb::unknown;
  std::string method_text;
  unsigned version = 11;
  // Nothing follows this request's answer: its body broke or was cut short, or it ends the
  // connection itself.
  bool ends = false;

  // The engine answers it itself with `engine_status` (TRACE: 405 with Allow; OPTIONS with
  // "Max-Forwards: 0": 200) and forwards nothing; 0 when it may be forwarded.
  unsigned engine_status = 0;
  // Whether the engine answers it or forwards it is not judged.
  bool either_way = false;

  // What the server workload gets when it is forwarded. The target in origin form (empty: not
  // judged), and the one Host field: an absolute-form target's authority, else the client's.
  std::string origin_target;
  std::string host;
  // The fields that the client's Connection named, which never pass.
  std::vector<std::string> named;
  // The end-to-end fields (lower-case name, value) in order, which pass as they are.
  std::vector<std::pair<std::string, std::string>> kept;
  // Max-Forwards: as it came, one fewer (an OPTIONS passed on), none (named in Connection),
  // or not judged.
  enum class Hops { AsSent, OneFewer, None, Unjudged };
  Hops hops = Hops::AsSent;
  std::vector<std::string> max_forwards;
  // The body's framing, written anew from what the engine read of it, and the body when the
  // client sent it whole.
  bool chunked = false;
  std::optional<std::uint64_t> length;
  bool whole = false;
  Digest body;

  // A "100 Continue" may be relayed to it: it asks for one, in HTTP/1.1.
  bool may_continue = false;
};

enum class Tail {
  // The client's bytes ended between requests, or after a request that ends the connection.
  Quiet,
  // A head the engine refuses: one 400 may answer it.
  Refused,
  // The HTTP/2 preface: no answer.
  Silent,
};

struct ServedModel {
  std::vector<ServedRequest> requests;
  Tail tail = Tail::Quiet;
  // Requests whose body the engine reads whole.
  std::size_t whole = 0;
  // The request at `requests.size() - 1` sits on the edge of a bound (or of a rule the engine
  // may read either way): from its answer on, nothing is judged.
  bool unsure = false;
};

// Whether the engine takes a request head's framing: no Transfer-Encoding, or, in HTTP/1.1
// without Content-Length, exactly one coding, "chunked" (in any case), that the parser reads as
// such; and a length within the bound next hops read.
bool framing_taken(const http::request_parser<http::buffer_body>& parser) {
  const auto& head = parser.get();
  const auto length = parser.content_length();
  if (length && *length > rules::kContentLengthLimit) return false;
  const auto codings = rules::transfer_codings(head);
  if (!codings.present) return true;
  if (head.version() != 11 || head.count(http::field::content_length) > 0) return false;
  return codings.count == 1 && codings.only_chunked && parser.chunked();
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What passing the request on makes of its head: see ServedRequest.
void model_forwarding(const http::request_parser<http::buffer_body>& parser,
                      ServedRequest& request) {
  const auto& head = parser.get();
  request.method_text = std::string(head.method_string());
  request.version = head.version();
  request.named = rules::connection_named(head);
  const auto named = [&](std::string_view name) { return rules::names(request.named, name); };

  const std::string_view target = head.target();
  request.host = std::string(head[http::field::host]);
  if (target.find('#') == std::string_view::npos && target.starts_with('/')) {
    request.origin_target = std::string(target);
  }
  // An authority follows the scheme's colon only after "//".
  if (const std::size_t colon = target.find(':'); !target.starts_with('/') &&
                                                  colon != std::string_view::npos &&
                                                  target.substr(colon, 3) == "://") {
    const std::string_view rest = target.substr(colon + 3);
    const std::size_t path = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    // Host as written, with its port as written, the userinfo left out.
    if (!authority.empty() && authority.front() != ':') request.host = std::string(authority);
    if (target.find('#') == std::string_view::npos) {
      std::string origin(path == std::string_view::npos ? std::string_view() : rest.substr(path));
      if (origin.empty() || origin.front() != '/') origin.insert(0, "/");
      request.origin_target = std::move(origin);
    }
  }

  for (const auto& field : head) {
    const std::string name = rules::lower(field.name_string());
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "te" || name == "upgrade" || name == "proxy-authorization" ||
        name == "content-length" || name == "transfer-encoding" || name == "host" ||
        name == "max-forwards" || named(name)) {
      continue;
    }
    request.kept.emplace_back(name, std::string(field.value()));
  }

  const auto hops = head.equal_range(http::field::max_forwards);
  for (auto field = hops.first; field != hops.second; ++field)
    request.max_forwards.emplace_back(field->value());
  if (request.method == http::verb::trace) {
    // An origin that echoes a TRACE would hand the client what the engine put in.
    request.engine_status = 405;
  } else if (named("max-forwards")) {
    request.hops = ServedRequest::Hops::None;
  } else if (request.method == http::verb::options && !request.max_forwards.empty()) {
    const std::string_view first = request.max_forwards.front();
    if (all_digits(first) && first.size() <= 18) {
      const std::uint64_t left = std::stoull(std::string(first));
      if (left == 0) {
        request.engine_status = 200;
      } else {
        request.hops = ServedRequest::Hops::OneFewer;
        request.max_forwards = {std::to_string(left - 1)};
      }
    } else if (all_digits(first)) {
      // A count too long for the engine to read: it may pass it on as it came.
      request.hops = ServedRequest::Hops::Unjudged;
      request.either_way = true;
    }
  }

  request.chunked = parser.chunked();
  if (const auto length = parser.content_length(); length && !request.chunked)
    request.length = *length;

  if (request.version == 11 && !named("expect")) {
    const auto expect = head.equal_range(http::field::expect);
    for (auto field = expect.first; field != expect.second; ++field) {
      if (rules::lower(field->value()).find("100-continue") != std::string::npos)
        request.may_continue = true;
    }
  }
}

// The requests that the engine serves from `bytes`, in order, read with the engine's bounds and
// rules; it stops at the first head it refuses, and after a request that ends the connection.
// A port above 65535 in the target's authority, or in the Host the request goes with (an
// absolute-form target's authority, else the client's), names no port: the head is refused.
bool names_out_of_range_port(const http::request_header<>& received) {
  http::request_header<> head = received;
  if (head.method() != http::verb::connect) {
    const auto parsed = kestro::fuzz::target_reference::read(head.target());
    if (parsed && parsed->form == kestro::proxy::protocols::shared::TargetForm::kAbsolute &&
        !parsed->authority.encoded_host().empty() && head.find(http::field::host) != head.end()) {
      const auto host_and_port = parsed->authority.encoded_host_and_port();
      head.set(http::field::host, beast::string_view(host_and_port.data(), host_and_port.size()));
    }
  }
  return kestro::fuzz::served_head::port_refusal(head).has_value();
}

ServedModel served_requests(std::string_view bytes) {
  ServedModel model;
  for (;;) {
    if (bytes.empty()) return model;
    if (bytes.starts_with("PRI * HTTP/2.0")) {
      model.tail = Tail::Silent;
      return model;
    }
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(engine::kHeaderLimit);
    parser.body_limit(boost::none);
    beast::error_code ec;
    const std::size_t head_size = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    // A head cut short by the end of the stream is one the engine cannot read either.
    if (!parser.is_header_done()) {
      model.tail = Tail::Refused;
      return model;
    }
    const auto& head = parser.get();
    // Two Host fields name no one host; framing that cannot be passed on as it was read would
    // let the client and the server workload see different messages.
    if ((head.version() != 10 && head.version() != 11) || head.count(http::field::host) > 1 ||
        !framing_taken(parser) || names_out_of_range_port(head)) {
      model.tail = Tail::Refused;
      return model;
    }
    ServedRequest request;
    request.method = head.method();
    model_forwarding(parser, request);
    // The head says whether the connection goes on: a Connection field among the trailers (which
    // the parser adds to the fields) concerns no connection. An HTTP/1.0 client's never does.
    const bool keep_alive = parser.keep_alive() && head.version() == 11;
    const std::string_view rest = bytes.substr(head_size);
    Bounds bounds = Bounds::Within;
    if (parser.chunked()) bounds = kestro::fuzz::http_framing::chunked_bounds(rest);
    if (bounds == Bounds::Unsure) {
      model.requests.push_back(std::move(request));
      model.unsure = true;
      return model;
    }
    bool whole = false;
    std::size_t used = 0;
    // Over a bound, the engine stops reading before Beast would see the rest.
    if (bounds == Bounds::Within) {
      whole = feed(parser, rest, used, [&](std::string_view piece) { request.body.add(piece); }) ==
              Fed::Done;
    }
    request.whole = whole;
    request.ends = !whole || !keep_alive;
    const bool ends = request.ends;
    model.requests.push_back(std::move(request));
    if (whole) ++model.whole;
    if (ends) return model;
    bytes.remove_prefix(head_size + used);
  }
}

// What the peer's answer holds for the client: whether a "100 Continue" is among the interim
// answers the engine reads before the final one, and the fields the final head's Connection
// names, which never reach the client.
struct AnswerModel {
  bool continues = false;
  std::vector<std::string> named;
};

AnswerModel answer_model(std::string_view bytes) {
  AnswerModel model;
  // The engine reads this many interim answers at most before the final one.
  for (std::size_t heads = 0; heads <= 17; ++heads) {
    const std::string completed = kestro::fuzz::http_framing::with_status_line_completed(bytes);
    http::response_parser<http::empty_body> parser;
    parser.header_limit(engine::kHeaderLimit);
    beast::error_code ec;
    const std::size_t head_size = parser.put(asio::buffer(completed), ec);
    if (!parser.is_header_done()) return model;
    const unsigned status = parser.get().result_int();
    if (status == 100) model.continues = true;
    if (status >= 200 || status == 101) {
      model.named = rules::connection_named(parser.get());
      return model;
    }
    bytes.remove_prefix(std::min(bytes.size(), head_size - (completed.size() - bytes.size())));
  }
  return model;
}

// The engine's answer to a head it refuses: 400 with an empty body, and the end.
void check_refusal(std::string_view received) {
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(1024 * 1024);
  parser.body_limit(boost::none);
  std::size_t used = 0;
  const Fed fed = feed(parser, received, used);
  if (!parser.is_header_done()) finding("a refusal that fails to parse or is cut short");
  const auto& head = parser.get();
  if (head.version() != 11 || head.result_int() != 400)
    finding("a response to a request the engine refuses, other than 400");
  if (fed != Fed::Done || head[http::field::content_length] != "0")
    finding("a refusal whose body is not announced empty");
  if (used != received.size()) finding("bytes after a refusal");
}

// What any response head the client reads may carry: the engine's own Connection field and
// framing, nothing of the server workload's hop.
void check_response_head(const http::response_header<>& head, const ServedRequest& request,
                         const AnswerModel& answer) {
  const unsigned status = head.result_int();
  if (const char* fault = rules::hop_by_hop_fault(head)) {
    std::fprintf(stderr, "response: %s\n", fault);
    finding("a response with a field of the hop it came over");
  }
  // The engine's own answers carry fields of their own (Allow), which the server workload's
  // Connection may happen to name.
  if (request.engine_status == 0) {
    for (const auto& name : answer.named) {
      if (head.count(name) > 0) {
        std::fprintf(stderr, "response: \"%s\"\n", name.c_str());
        finding("a response with a field that the server workload's Connection named");
      }
    }
  }
  if (const char* fault = rules::framing_fault(head, !(status < 200 || status == 204))) {
    std::fprintf(stderr, "response: %s\n", fault);
    finding("a response whose framing is not the engine's own");
  }
  if (request.version == 10 && head.count(http::field::transfer_encoding) > 0)
    finding("a Transfer-Encoding to an HTTP/1.0 client");
  if (status == 101) finding("a protocol switch reached the client");
}

void check_responses(std::string_view received, const ServedModel& model,
                     const AnswerModel& answer) {
  const auto& requests = model.requests;
  // Answers from the unsure request on are not judged.
  const std::size_t judged = model.unsure ? requests.size() - 1 : requests.size();
  std::size_t answered = 0;
  std::size_t continues = 0;
  while (!received.empty()) {
    if (answered >= judged) {
      if (model.unsure) return;
      if (model.tail == Tail::Refused) return check_refusal(received);
      finding("a response to no request");
    }
    const ServedRequest& request = requests[answered];
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(1024 * 1024);
    parser.body_limit(boost::none);
    if (request.method == http::verb::head) parser.skip(true);
    std::size_t used = 0;
    const Fed fed = feed(parser, received, used);
    if (!parser.is_header_done()) finding("a response head that fails to parse or is cut short");
    const auto& head = parser.get();
    if (head.version() != 11) finding("a response that is not HTTP/1.1");
    const unsigned status = head.result_int();
    if (status > 999) finding("a status of more than three digits");
    if (fed == Fed::Failed) finding("a response body that fails to parse");
    // The head as it came, before the parser adds a trailer's fields to it.
    http::response_parser<http::empty_body> head_only;
    head_only.header_limit(1024 * 1024);
    if (request.method == http::verb::head) head_only.skip(true);
    beast::error_code head_ec;
    head_only.put(asio::buffer(received.data(), received.size()), head_ec);
    if (!head_only.is_header_done()) finding("a response head that parses only once");
    check_response_head(head_only.get(), request, answer);
    // What an accepted CONNECT leaves on the connection is no longer HTTP.
    if (request.method == http::verb::connect && status >= 200 && status < 300) return;
    if (status >= 100 && status < 200) {
      // Interim: the final answer follows. The engine tells no "100 Continue" of its own.
      if (status != 100) finding("an interim response other than 100 Continue");
      if (!request.may_continue) finding("a 100 Continue to a request that did not ask for one");
      if (!answer.continues) finding("a 100 Continue that the server workload did not send");
      if (++continues > 1) finding("more than one 100 Continue to one request");
    } else if (request.engine_status != 0 && !request.either_way) {
      if (status != request.engine_status)
        finding("a TRACE or OPTIONS the engine answers itself, answered otherwise");
      if (status == 405 && head.count(http::field::allow) == 0) finding("a 405 without Allow");
    }
    // A response cut short is the last thing on the connection; the parser may leave the tail
    // of its framing unread (a chunk's CRLF waits for the next size line), so what follows it
    // cannot be told apart from that tail.
    if (fed == Fed::Incomplete) return;
    received.remove_prefix(used);
    if (status >= 100 && status < 200) continue;
    if (!parser.keep_alive() && !received.empty())
      finding("bytes after a response that ends the connection");
    if (request.ends && !received.empty())
      finding("bytes after the answer to a request that ends the connection");
    ++answered;
    continues = 0;
  }
}

// What any forwarded head may carry: the engine's own Connection and framing, one Host.
void check_forwarded_head(const http::request_header<>& head) {
  if (head.method() == http::verb::trace) finding("a TRACE reached the server workload");
  if (head.version() != 11) finding("a forwarded request that is not HTTP/1.1");
  if (const char* fault = rules::hop_by_hop_fault(head)) {
    std::fprintf(stderr, "forwarded: %s\n", fault);
    finding("a forwarded request with a field of the hop it came over");
  }
  if (head[http::field::connection] != "close")
    finding("a forwarded request that does not ask to close the connection");
  if (head.count(http::field::proxy_authorization) > 0)
    finding("a forwarded request with the client's Proxy-Authorization");
  if (head.count(http::field::host) != 1) finding("a forwarded request without one Host field");
  if (const char* fault = rules::framing_fault(head, true)) {
    std::fprintf(stderr, "forwarded: %s\n", fault);
    finding("a forwarded request whose framing is not the engine's own");
  }
}

// Why `got` is not what forwarding makes of `sent` (a fixed text), or nullptr.
const char* forwarding_mismatch(const PeerRequest& got, const ServedRequest& sent) {
  const auto& head = got.head;
  if (sent.engine_status != 0 && !sent.either_way) return "the engine answers it itself";
  if (head.method_string() != sent.method_text) return "another method";
  if (!sent.origin_target.empty() && head.target() != sent.origin_target) return "another target";
  if (head[http::field::host] != sent.host) return "another Host";
  for (const auto& name : sent.named) {
    if (head.count(name) > 0) return "a field that the client's Connection named";
  }
  std::vector<std::pair<std::string, std::string>> kept;
  std::vector<std::string> hops;
  for (const auto& field : head) {
    const std::string name = rules::lower(field.name_string());
    if (name == "max-forwards") hops.emplace_back(field.value());
    if (name == "connection" || name == "content-length" || name == "transfer-encoding" ||
        name == "host" || name == "max-forwards") {
      continue;
    }
    kept.emplace_back(name, std::string(field.value()));
  }
  if (kept != sent.kept) return "end-to-end fields other than the client's";
  switch (sent.hops) {
    case ServedRequest::Hops::AsSent:
    case ServedRequest::Hops::OneFewer:
      if (hops != sent.max_forwards) return "another Max-Forwards";
      break;
    case ServedRequest::Hops::None:
      if (!hops.empty()) return "a Max-Forwards that the client's Connection named";
      break;
    case ServedRequest::Hops::Unjudged:
      break;
  }
  const bool chunked = head.count(http::field::transfer_encoding) > 0;
  if (chunked != sent.chunked) return "other framing (chunked or not)";
  const auto length = head.find(http::field::content_length);
  const std::string expected_length = sent.length ? std::to_string(*sent.length) : std::string();
  if ((length == head.end() ? std::string() : std::string(length->value())) != expected_length)
    return "another Content-Length";
  if (got.whole && sent.whole && !(got.body == sent.body)) return "another body";
  return nullptr;
}

// What reached the peer: nothing of a refused head, no refused body whole, and each request
// as forwarding makes it of one the client sent, in order.
void check_forwarded(const World& world, const ServedModel& model) {
  if (world.tunnel_possible) return;
  for (const auto& got : world.peer_requests) {
    if (got.parsed) check_forwarded_head(got.head);
  }
  if (model.unsure) return;
  if (world.peer_connections > model.requests.size())
    finding("the server workload got a connection for a request the engine refuses");
  if (world.peer_whole_requests > model.whole)
    finding("a request whose framing the engine refuses reached the server workload whole");
  // Each forwarded request goes with the first request after the one before it that forwarding
  // could have made it of: if any way of pairing them in order exists, this one does.
  std::size_t next = 0;
  for (const auto& got : world.peer_requests) {
    if (!got.parsed) continue;
    std::size_t at = next;
    while (at < model.requests.size() && forwarding_mismatch(got, model.requests[at]) != nullptr)
      ++at;
    if (at == model.requests.size()) {
      for (std::size_t i = next; i < model.requests.size(); ++i) {
        std::fprintf(stderr, "request %zu: %s\n", i, forwarding_mismatch(got, model.requests[i]));
      }
      finding("a forwarded request that is not what forwarding makes of one the client sent");
    }
    next = at + 1;
  }
}

// The client's connection to the front, made before the engine runs. libFuzzer's timeout alarm
// comes without SA_RESTART, so on a busy machine it can interrupt a connect that waits for its
// handshake; the handshake goes on regardless, and is waited for here.
beast::error_code connect_client(tcp::socket& client, const tcp::endpoint& front) {
  beast::error_code ec;
  client.connect(front, ec);
  if (ec != asio::error::interrupted) return ec;
  pollfd ready{client.native_handle(), POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return beast::error_code(errno, beast::system_category());
  }
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(ready.fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
    return beast::error_code(errno, beast::system_category());
  return beast::error_code(error, beast::system_category());
}

void run_until(asio::io_context& io, const bool& condition_false_when_done) {
  io.restart();
  while (condition_false_when_done) {
    if (io.run_one() == 0) io.restart();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  World& world = the_world();

  const std::size_t split = text.find(kAnswerSeparator);
  const std::string client_bytes = with_port(text.substr(0, split), world.peer_port_text);
  world.answer =
      split == std::string_view::npos
          ? std::string(kDefaultAnswer)
          : with_port(text.substr(split + kAnswerSeparator.size()), world.peer_port_text);

  const ServedModel model = served_requests(client_bytes);
  const AnswerModel answer = answer_model(world.answer);
  world.tunnel_possible =
      std::any_of(model.requests.begin(), model.requests.end(),
                  [](const ServedRequest& r) { return r.method == http::verb::connect; });
  world.peer_connections = 0;
  world.peer_whole_requests = 0;
  world.peer_requests.clear();

  tcp::socket client(world.io);
  tcp::socket accepted(world.io);
  beast::error_code ec;
  g_front_open.store(true);
  ec = connect_client(client, world.front_endpoint);
  g_front_open.store(false);
  if (ec) finding("the client cannot reach the front");
  world.front.accept(accepted, ec);
  if (ec) finding("the front accepts nothing");

  engine::ConnectionValues values;
  values.services = &world.services;
  values.client_socket_addr = accepted.remote_endpoint();
  values.proxy_port = world.front_endpoint.port();
  values.connection_id = "fuzz";

  ClientSide side;
  try {
    asio::co_spawn(world.io, client_write(client, client_bytes, side), asio::detached);
    asio::co_spawn(world.io, client_read(client, side), asio::detached);
    kestro::core::run_task(world.io, engine::serve_connection_with_upgrades(
                                         ProxyStream(std::move(accepted)), std::move(values),
                                         kestro::core::system_clock()));
    // The served connection has ended, so the client reads the end of its stream, and every
    // connection to the peer has been closed by the engine.
    run_until(world.io, side.reading);
    run_until(world.io, side.writing);
    while (world.live_peer_connections > 0) {
      if (world.io.run_one() == 0) world.io.restart();
    }
    kestro::core::run_until_idle(world.io);
    while (world.events->size_now() > 0) {
      (void)kestro::core::run_task(world.io, world.events->take_batch(1000));
    }
    // Nor may the process-wide queue, which nothing else empties here, grow to its byte bound
    // over the run with whatever reaches it.
    auto global_queue = kestro::proxy::event_sending::global_event_queue();
    while (global_queue.size_now() > 0) {
      (void)kestro::core::run_task(world.io, global_queue.take_batch(1000));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "exception: %s\n", error.what());
    finding("an exception escaped");
  }

  // For a look at a finding: what each side got.
  if (std::getenv("KESTRO_FUZZ_SHOW") != nullptr) {
    for (const auto& got : world.peer_requests) {
      if (got.parsed) std::cerr << "--- the peer read:\n" << got.head;
    }
    std::cerr << "--- the client read:\n" << side.received << "\n---\n";
  }
  check_responses(side.received, model, answer);
  check_forwarded(world, model);
  return 0;
}
