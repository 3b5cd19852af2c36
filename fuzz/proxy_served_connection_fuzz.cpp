// The proxy engine's served connection: raw bytes from a client workload on one connection,
// served by serve_connection_with_upgrades, whose requests are forwarded to a server workload.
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
// front's once per input for the client; getaddrinfo(3) resolves numeric hosts only.
//
// Checked: nothing escapes as an exception; the serving completes once the client has shut down
// (the io_context runs until then, so a hang is a finding) and no connection to the peer outlives
// it; every request head the peer receives parses and has an origin-form target; every response
// the client reads parses as HTTP/1.1 (a three-digit status; a 1xx other than 101 is interim)
// and answers a request the client sent, HEAD ones without a body; only the last one may be cut
// short, inside its body; nothing follows a response that ends the connection.

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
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
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/loopback_peer.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/proxy/event_sending/event_queuing.hpp"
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

struct World {
  asio::io_context io;
  tcp::acceptor front{io};
  tcp::acceptor peer{io};
  tcp::endpoint front_endpoint;
  std::string peer_port_text;
  engine::ConnectionServices services;
  // The current input's answer; peer connections that are reading or answering.
  std::string answer;
  std::size_t live_peer_connections = 0;
  // The input holds a CONNECT the engine serves: the peer may then get a tunnel's bytes, which
  // are the client's own and need not be a request the engine wrote.
  bool tunnel_possible = false;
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
asio::awaitable<void> answer_request(World& world, tcp::socket socket, std::string answer) {
  beast::flat_buffer buffer;
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kPeerHeaderLimit);
  parser.body_limit(boost::none);
  char scratch[4096];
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
    asio::co_spawn(world.io, answer_request(world, std::move(socket), world.answer),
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
    // Millions of inputs: their access events go nowhere rather than pile up.
    w->services.event_queue =
        std::make_shared<kestro::proxy::event_sending::DiscardingEventQueue>();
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

// How far a parser got with bytes that are all there are.
enum class Fed { Done, Incomplete, Failed };

// Feeds `bytes` to `parser` (bodies into a scratch buffer), the end of the stream after them.
// `used` is how many bytes the message took.
template <class Parser>
Fed feed(Parser& parser, std::string_view bytes, std::size_t& used) {
  char scratch[4096];
  used = 0;
  while (!parser.is_done()) {
    beast::error_code ec;
    if (used < bytes.size()) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof(scratch);
      const std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec == http::error::need_buffer) continue;
      if (ec && ec != http::error::need_more) return Fed::Failed;
      if (parser.is_done()) break;
      if (n > 0) continue;
    }
    // Nothing more to give: the stream ends here.
    parser.put_eof(ec);
    if (ec) return Fed::Incomplete;
    return parser.is_done() ? Fed::Done : Fed::Incomplete;
  }
  return Fed::Done;
}

// The methods of the requests that the engine serves from `bytes`, in order, read with the
// engine's limits: it stops at the first head it cannot read, at a version other than 1.0 and
// 1.1, and after a request that ends the connection.
std::vector<http::verb> served_methods(std::string_view bytes) {
  std::vector<http::verb> methods;
  while (!bytes.empty()) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(engine::kHeaderLimit);
    parser.body_limit(boost::none);
    parser.eager(true);
    std::size_t used = 0;
    const Fed fed = feed(parser, bytes, used);
    if (!parser.is_header_done()) break;
    const auto& head = parser.get();
    if (head.version() != 10 && head.version() != 11) break;
    methods.push_back(head.method());
    if (fed != Fed::Done || !parser.keep_alive()) break;
    bytes.remove_prefix(used);
  }
  return methods;
}

void check_responses(std::string_view received, const std::vector<http::verb>& methods) {
  std::size_t answered = 0;
  while (!received.empty()) {
    if (answered >= methods.size()) finding("a response to no request");
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(1024 * 1024);
    parser.body_limit(boost::none);
    parser.eager(true);
    if (methods[answered] == http::verb::head) parser.skip(true);
    std::size_t used = 0;
    const Fed fed = feed(parser, received, used);
    if (!parser.is_header_done()) finding("a response head that fails to parse or is cut short");
    const auto& head = parser.get();
    if (head.version() != 11) finding("a response that is not HTTP/1.1");
    const unsigned status = head.result_int();
    if (status > 999) finding("a status of more than three digits");
    if (fed == Fed::Failed) finding("a response body that fails to parse");
    // What a protocol switch or an accepted CONNECT leaves on the connection is no longer HTTP.
    if (status == 101) return;
    if (methods[answered] == http::verb::connect && status >= 200 && status < 300) return;
    // A response cut short is the last thing on the connection; the parser may leave the tail
    // of its framing unread (a chunk's CRLF waits for the next size line), so what follows it
    // cannot be told apart from that tail.
    if (fed == Fed::Incomplete) return;
    received.remove_prefix(used);
    if (status >= 100 && status < 200) continue;  // interim: the final answer follows
    ++answered;
    if (!parser.keep_alive() && !received.empty())
      finding("bytes after a response that ends the connection");
  }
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

  const auto methods = served_methods(client_bytes);
  world.tunnel_possible =
      std::find(methods.begin(), methods.end(), http::verb::connect) != methods.end();

  tcp::socket client(world.io);
  tcp::socket accepted(world.io);
  beast::error_code ec;
  g_front_open.store(true);
  client.connect(world.front_endpoint, ec);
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
  } catch (const std::exception& error) {
    std::fprintf(stderr, "exception: %s\n", error.what());
    finding("an exception escaped");
  }

  check_responses(side.received, methods);
  return 0;
}
