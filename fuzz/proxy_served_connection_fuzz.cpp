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
// front's once per input for the client; getaddrinfo(3) resolves numeric hosts only.
//
// What the engine serves is modelled from the client's bytes with its bounds: a head of at most
// 64 KiB in HTTP/1.0 or 1.1; Transfer-Encoding only alone, only HTTP/1.1, only exactly
// "chunked", never with Content-Length; chunk-size lines of at most 4 KiB and a trailer section
// of at most 64 KiB (fuzz/http_framing.hpp). A request whose body breaks or is cut short is the
// last one served; a head the engine refuses ends the connection, with one "400 Bad Request"
// with an empty body at most (the client may miss even that one: the engine closes with the
// client's bytes unread, and the reset can overtake it); the HTTP/2 preface gets no answer.
//
// Checked: nothing escapes as an exception; the serving completes once the client has shut down
// (the io_context runs until then, so a hang is a finding) and no connection to the peer outlives
// it; every request head the peer receives parses and has an origin-form target; the peer gets
// no connection for a request the engine refuses and no whole request whose body the engine
// refuses; every response the client reads parses as HTTP/1.1 (a three-digit status; a 1xx other
// than 101 is interim) and answers a request the client sent, HEAD ones without a body, or is
// the one refusal after them; only the last one may be cut short, inside its body; nothing
// follows a response that ends the connection or answers a request that ends it.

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
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/http_framing.hpp"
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
  // This input's connections to the peer, and the requests on them that the peer read whole.
  std::size_t peer_connections = 0;
  std::size_t peer_whole_requests = 0;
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
  try {
    while (!parser.is_done()) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof(scratch);
      auto [read_ec, n] = co_await http::async_read(socket, buffer, parser, kAsTuple);
      (void)n;
      if (read_ec == http::error::need_buffer) continue;
      ec = read_ec;
      break;
    }
  } catch (const std::length_error&) {
    // Beast's fields hold no value of 64 KiB or more: the engine forwarded one.
    finding("the engine forwarded a field longer than any bound it reads");
  }
  if (parser.is_done()) ++world.peer_whole_requests;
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
    ++world.peer_connections;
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

using kestro::fuzz::http_framing::Bounds;
using kestro::fuzz::http_framing::Fed;
using kestro::fuzz::http_framing::feed;

// What the engine makes of the client's bytes.
struct ServedRequest {
  http::verb method;
  // Nothing follows this request's answer: its body broke or was cut short, or it ends the
  // connection itself.
  bool ends = false;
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

// How the engine frames a request it accepted: Transfer-Encoding alone, in HTTP/1.1, exactly
// "chunked" (another case may or may not be taken).
enum class Framing { Accepted, Refused, Unsure };

Framing request_framing(const http::request_header<>& head) {
  const auto te = head.equal_range(http::field::transfer_encoding);
  const auto count = static_cast<std::size_t>(std::distance(te.first, te.second));
  if (count == 0) return Framing::Accepted;
  if (head.version() != 11 || head.count(http::field::content_length) > 0 || count > 1)
    return Framing::Refused;
  const auto value = te.first->value();
  if (value == "chunked") return Framing::Accepted;
  return beast::iequals(value, "chunked") ? Framing::Unsure : Framing::Refused;
}

// The requests that the engine serves from `bytes`, in order, read with the engine's bounds and
// rules; it stops at the first head it refuses, and after a request that ends the connection.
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
    if (head.version() != 10 && head.version() != 11) {
      model.tail = Tail::Refused;
      return model;
    }
    const Framing framing = request_framing(head);
    if (framing == Framing::Refused) {
      model.tail = Tail::Refused;
      return model;
    }
    ServedRequest request{head.method()};
    if (framing == Framing::Unsure) {
      model.requests.push_back(request);
      model.unsure = true;
      return model;
    }
    const std::string_view rest = bytes.substr(head_size);
    Bounds bounds = Bounds::Within;
    if (parser.chunked()) bounds = kestro::fuzz::http_framing::chunked_bounds(rest);
    if (bounds == Bounds::Unsure) {
      model.requests.push_back(request);
      model.unsure = true;
      return model;
    }
    bool whole = false;
    std::size_t used = 0;
    // Over a bound, the engine stops reading before Beast would see the rest.
    if (bounds == Bounds::Within) whole = feed(parser, rest, used) == Fed::Done;
    request.ends = !whole || !parser.keep_alive();
    model.requests.push_back(request);
    if (whole) ++model.whole;
    if (request.ends) return model;
    bytes.remove_prefix(head_size + used);
  }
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

void check_responses(std::string_view received, const ServedModel& model) {
  const auto& requests = model.requests;
  // Answers from the unsure request on are not judged.
  const std::size_t judged = model.unsure ? requests.size() - 1 : requests.size();
  std::size_t answered = 0;
  while (!received.empty()) {
    if (answered >= judged) {
      if (model.unsure) return;
      if (model.tail == Tail::Refused) return check_refusal(received);
      finding("a response to no request");
    }
    http::response_parser<http::buffer_body> parser;
    parser.header_limit(1024 * 1024);
    parser.body_limit(boost::none);
    if (requests[answered].method == http::verb::head) parser.skip(true);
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
    if (requests[answered].method == http::verb::connect && status >= 200 && status < 300) return;
    // A response cut short is the last thing on the connection; the parser may leave the tail
    // of its framing unread (a chunk's CRLF waits for the next size line), so what follows it
    // cannot be told apart from that tail.
    if (fed == Fed::Incomplete) return;
    received.remove_prefix(used);
    if (status >= 100 && status < 200) continue;  // interim: the final answer follows
    if (!parser.keep_alive() && !received.empty())
      finding("bytes after a response that ends the connection");
    if (requests[answered].ends && !received.empty())
      finding("bytes after the answer to a request that ends the connection");
    ++answered;
  }
}

// What reached the peer: nothing of a refused head, no refused body whole.
void check_forwarded(const World& world, const ServedModel& model) {
  if (world.tunnel_possible || model.unsure) return;
  if (world.peer_connections > model.requests.size())
    finding("the server workload got a connection for a request the engine refuses");
  if (world.peer_whole_requests > model.whole)
    finding("a request whose framing the engine refuses reached the server workload whole");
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
  world.tunnel_possible =
      std::any_of(model.requests.begin(), model.requests.end(),
                  [](const ServedRequest& r) { return r.method == http::verb::connect; });
  world.peer_connections = 0;
  world.peer_whole_requests = 0;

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
  } catch (const std::exception& error) {
    std::fprintf(stderr, "exception: %s\n", error.what());
    finding("an exception escaped");
  }

  check_responses(side.received, model);
  check_forwarded(world, model);
  return 0;
}
