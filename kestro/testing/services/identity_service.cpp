#include "kestro/testing/services/identity_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "kestro/controlplane/connection/jws.hpp"
#include "kestro/controlplane/connection/token.hpp"
#include "kestro/net/form.hpp"
#include "kestro/net/tls.hpp"
#include "kestro/testing/controlplane/tokens.hpp"

namespace kestro::testing::services {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using kestro::controlplane::connection::Claims;
using kestro::controlplane::connection::JwsAlgorithm;
using kestro::controlplane::connection::JwtHeader;
using kestro::controlplane::connection::KeyKind;
using kestro::controlplane::connection::SigningKey;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kKeyId = "local-signing-key-1";

struct Reply {
  http::status status = http::status::ok;
  std::string body;
};

Reply json_reply(http::status status, const nlohmann::json& body) { return {status, body.dump()}; }

std::string form_value(const net::FormPairs& form, std::string_view name) {
  for (const auto& [key, value] : form) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

}  // namespace

void HandlingTimes::add(std::chrono::nanoseconds time) {
  std::lock_guard lock(mutex_);
  ++totals_.requests;
  totals_.time += time;
}

HandlingTimes::Totals HandlingTimes::totals() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

struct IdentityService::State {
  IdentityServiceOptions options;
  std::shared_ptr<HandlingTimes> times;
  SigningKey key = kestro::testing::controlplane::generate_signing_key(KeyKind::EcP256);
  std::shared_ptr<asio::ssl::context> tls;
  mutable std::mutex mutex;
  std::vector<IdentityRequest> requests;
  std::vector<std::string> tokens;
  // Last, so that connections still open when the service stops go before what they use.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  Reply token_reply(const IdentityRequest& request) {
    if (request.method != "POST") {
      return json_reply(http::status::method_not_allowed, {});
    }
    if (options.token_failure_status) {
      return json_reply(static_cast<http::status>(*options.token_failure_status),
                        {{"error", options.token_error}});
    }
    const net::FormPairs form = net::form_urlencoded_parse(request.body);
    if (form_value(form, "grant_type") != "client_credentials" ||
        form_value(form, "client_id").empty() || form_value(form, "attestation").empty()) {
      return json_reply(http::status::bad_request, {{"error", "invalid_request"}});
    }
    JwtHeader header;
    header.alg = JwsAlgorithm::ES256;
    header.kid = std::string(kKeyId);
    Claims claims;
    claims.iss = options.issuer;
    claims.tenant = options.tenant;
    claims.exp = kestro::controlplane::connection::unix_seconds(*core::system_clock()) +
                 options.token_lifetime_seconds;
    std::string token = kestro::testing::controlplane::sign_token(key, header, claims);
    {
      std::lock_guard lock(mutex);
      tokens.push_back(token);
    }
    return json_reply(http::status::ok, {{"access_token", std::move(token)},
                                         {"expires_in", options.token_lifetime_seconds},
                                         {"token_type", "Bearer"},
                                         {"scope", "agent"}});
  }

  Reply decide(const IdentityRequest& request) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == kTokenPath) {
      return token_reply(request);
    }
    if (path == kJwksPath && request.method == "GET") {
      return json_reply(http::status::ok, {{"keys", {key.public_jwk(kKeyId)}}});
    }
    return json_reply(http::status::not_found, {{"error", "not_found"}});
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [handshake_error] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
    if (handshake_error) {
      co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> message;
      auto [read_error, read] = co_await http::async_read(stream, buffer, message, kAsTuple);
      (void)read;
      if (read_error) {
        co_return;
      }
      const auto arrived = std::chrono::steady_clock::now();
      IdentityRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.append(field.name_string(), field.value());
      }
      request.body = message.body();

      Reply reply = decide(request);
      http::response<http::string_body> response(reply.status, message.version());
      response.set(http::field::content_type, "application/json");
      response.keep_alive(message.keep_alive());
      response.body() = std::move(reply.body);
      response.prepare_payload();
      auto [write_error, written] = co_await http::async_write(stream, response, kAsTuple);
      (void)written;
      times->add(std::chrono::steady_clock::now() - arrived);
      if (write_error || !message.keep_alive()) {
        co_await stream.async_shutdown(kAsTuple);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
      if (ec) {
        co_return;
      }
      // A reply leaves in more than one TLS record; without this the last one waits for the
      // client's delayed acknowledgement (about 40 ms a reply).
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

core::Result<std::unique_ptr<IdentityService>> IdentityService::start(
    IdentityServiceOptions options, std::shared_ptr<HandlingTimes> times) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->times = times ? std::move(times) : std::make_shared<HandlingTimes>();
  auto context = net::make_server_tls_context(state->options.certificate.chain_pem,
                                              state->options.certificate.private_key_pem);
  if (!context) {
    return core::unexpected(std::move(context).error());
  }
  state->tls = std::move(*context);

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(state->options.listen_address, ec);
  if (ec) {
    return core::fail("invalid listen address " + state->options.listen_address);
  }
  const tcp::endpoint endpoint(address, state->options.port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    state->acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return core::fail("cannot listen on " + state->options.listen_address + ":" +
                      std::to_string(state->options.port) + ": " + ec.message());
  }
  asio::co_spawn(state->io, state->accept_loop(), asio::detached);
  state->thread = std::thread([s = state.get()] { s->io.run(); });
  return std::unique_ptr<IdentityService>(new IdentityService(std::move(state)));
}

IdentityService::~IdentityService() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t IdentityService::port() const { return state_->acceptor.local_endpoint().port(); }

std::vector<IdentityRequest> IdentityService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> IdentityService::issued_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokens;
}

}  // namespace kestro::testing::services
