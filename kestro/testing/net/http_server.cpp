#include "kestro/testing/net/http_server.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kestro/net/status.hpp"
#include "kestro/net/tls.hpp"

namespace kestro::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A plain or TLS server-side connection as one stream type.
class ServerStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit ServerStream(tcp::socket socket) : socket_(std::move(socket)) {}
  ServerStream(tcp::socket socket, asio::ssl::context& context)
      : tls_(std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), context)) {}

  executor_type get_executor() { return lowest().get_executor(); }
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : socket_; }
  asio::ssl::stream<tcp::socket>* tls() { return tls_.get(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      socket_.async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  tcp::socket socket_{asio::system_executor()};
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
};

std::string serialize_head(const ScriptedReply& reply, bool close) {
  std::string out = "HTTP/1.1 " + net::status_text(reply.status) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : reply.headers) {
    out += name + ": " + value + "\r\n";
    if (net::parse_header_name(name).value_or("") == "content-length") has_length = true;
  }
  const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (!has_length && !bodiless) {
    out += "content-length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  if (close) out += "connection: close\r\n";
  out += "\r\n";
  return out;
}

// The subject of the peer's certificate in RFC 2253 form, when the peer presented one.
std::optional<std::string> peer_certificate_subject(SSL* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (peer == nullptr) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(peer), 0, XN_FLAG_RFC2253) < 0)
    return std::nullopt;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestHttpServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;
  std::vector<RecordedRequest> recorded;
  std::map<std::string, ScriptedReply> routes;
  std::deque<ScriptedReply> queue;
  std::function<std::optional<ScriptedReply>(const RecordedRequest&)> handler;
  std::size_t accepted = 0;
  std::size_t closed_by_client = 0;

  ScriptedReply decide(const RecordedRequest& request) {
    std::function<std::optional<ScriptedReply>(const RecordedRequest&)> h;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(request);
      h = handler;
    }
    if (h) {
      if (auto reply = h(request)) return *reply;
    }
    std::lock_guard lock(mutex);
    if (auto it = routes.find(request.path()); it != routes.end()) return it->second;
    if (!queue.empty()) {
      auto reply = std::move(queue.front());
      queue.pop_front();
      return reply;
    }
    return ScriptedReply::text(404, "no scripted reply for " + request.target);
  }

  void note_client_close() {
    std::lock_guard lock(mutex);
    ++closed_by_client;
  }

  // Waits `duration` (forever when none) unless the client closes first; true when it did.
  asio::awaitable<bool> wait_unless_closed(ServerStream& stream,
                                           std::optional<std::chrono::milliseconds> duration) {
    auto timer = std::make_shared<asio::steady_timer>(io);
    timer->expires_after(duration.value_or(std::chrono::hours(1)));
    auto closed = std::make_shared<bool>(false);
    auto byte = std::make_shared<char>();
    stream.async_read_some(asio::buffer(byte.get(), 1),
                           [timer, closed, byte](error_code ec, std::size_t) {
                             if (ec && ec != asio::error::operation_aborted) *closed = true;
                             timer->cancel();
                           });
    co_await timer->async_wait(kAsTuple);
    if (!*closed) {
      error_code ec;
      stream.lowest().cancel(ec);
    }
    co_return *closed;
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t index) {
    std::unique_ptr<ServerStream> stream =
        tls ? std::make_unique<ServerStream>(std::move(socket), *tls)
            : std::make_unique<ServerStream>(std::move(socket));
    std::optional<std::string> client_subject;
    if (auto* tls_stream = stream->tls()) {
      auto [ec] = co_await tls_stream->async_handshake(asio::ssl::stream_base::server, kAsTuple);
      if (ec) co_return;
      client_subject = peer_certificate_subject(tls_stream->native_handle());
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(*stream, buffer, parser, kAsTuple);
      (void)n;
      if (ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset)
          note_client_close();
        co_return;
      }
      const auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) request.headers.append(field.name_string(), field.value());
      request.body = message.body();
      request.connection = index;
      request.client_certificate_subject = client_subject;
      const bool client_keeps_alive = message.keep_alive();

      const ScriptedReply reply = decide(request);
      if (reply.close_without_answer) co_return;
      if (reply.delay_before_head.count() > 0) {
        if (co_await wait_unless_closed(*stream, reply.delay_before_head)) {
          note_client_close();
          co_return;
        }
      }
      const bool close = reply.close_after || !client_keeps_alive;
      std::string bytes = serialize_head(reply, close);
      const std::size_t body_bytes =
          std::min(reply.body.size(), reply.stall_after_body_bytes.value_or(reply.body.size()));
      if (request.method != "HEAD") bytes += reply.body.substr(0, body_bytes);
      auto [wec, written] = co_await asio::async_write(*stream, asio::buffer(bytes), kAsTuple);
      (void)written;
      if (wec) co_return;
      if (reply.stall_after_body_bytes) {
        if (co_await wait_unless_closed(*stream, std::nullopt)) note_client_close();
        co_return;
      }
      if (close) {
        error_code ignored;
        stream->lowest().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec) co_return;
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        index = ++accepted;
      }
      asio::co_spawn(io, serve(std::move(socket), index), asio::detached);
    }
  }

  void start(const std::string& listen_ip = "127.0.0.1") {
    tcp::endpoint endpoint(asio::ip::make_address(listen_ip), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
};

ScriptedReply ScriptedReply::text(std::uint16_t status, std::string body,
                                  std::string content_type) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.emplace_back("content-type", std::move(content_type));
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::redirect(std::uint16_t status, std::string location) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.emplace_back("location", std::move(location));
  return reply;
}

TestHttpServer::TestHttpServer() : state_(std::make_shared<State>()) { state_->start(); }

TestHttpServer::TestHttpServer(const IssuedCertificate& certificate,
                               std::optional<std::string> client_ca_pem, std::string listen_ip)
    : state_(std::make_shared<State>()) {
  auto context = net::make_server_tls_context(
      certificate.chain_pem, certificate.private_key_pem,
      client_ca_pem ? std::optional<std::string_view>(*client_ca_pem) : std::nullopt);
  if (!context) throw std::runtime_error(context.error().message());
  state_->tls = std::move(*context);
  state_->start(listen_ip);
}

TestHttpServer::~TestHttpServer() {
  state_->io.stop();
  state_->thread.join();
  error_code ec;
  state_->acceptor.close(ec);
}

std::uint16_t TestHttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string TestHttpServer::url(std::string_view path_and_query) const {
  const auto address = state_->acceptor.local_endpoint().address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::string(state_->tls ? "https" : "http") + "://" + host + ":" + std::to_string(port()) +
         std::string(path_and_query);
}

void TestHttpServer::on(std::string path, ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->routes[std::move(path)] = std::move(reply);
}

void TestHttpServer::enqueue(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

void TestHttpServer::set_handler(
    std::function<std::optional<ScriptedReply>(const RecordedRequest&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::size_t TestHttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t TestHttpServer::connections_closed_by_client() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed_by_client;
}

bool TestHttpServer::wait_for_client_closes(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (connections_closed_by_client() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kestro::testing
