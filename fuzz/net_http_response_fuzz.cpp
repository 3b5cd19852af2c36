// The HTTP client's response path: raw response bytes from a peer, read by HttpClient::send (head,
// header checks, redirects by the policy) and HttpResponse::bytes (the body).
//
// The peer is a plain TCP acceptor on 127.0.0.1 (port 0) in this process, on the same io_context
// as the client: each connection's request is read, the connection's answer written, and the
// connection closed. One io_context, one client and one acceptor serve every input; the client
// keeps no idle connection, so each input starts afresh.
//
// Input: an optional first line "HEAD" or "POST" (the request's method; GET otherwise), then the
// answers, separated by "<<next>>": the n-th connection gets the n-th answer, later ones the last.
// "{port}" in an answer is replaced by the peer's port, so that an absolute "Location" can name the
// peer ("http://127.0.0.1:{port}/next"); a relative one names it anyway.
//
// Only the peer is ever reached: connect(2) is refused for every address but the peer's and
// getaddrinfo(3) resolves numeric hosts only, so a redirect elsewhere fails without traffic.
//
// Checked: nothing escapes as an exception; a failure is never a builder or decode error; a
// response comes from the peer, has a three-digit status, headers that pass the header checks and
// is no redirect that the policy should have followed; a body read fits the size limit (HEAD:
// empty) and a second read gives ""; every request the peer saw kept the credential header (one
// origin), came with the right host, and has the method and body the redirect rules give it.

#include <dlfcn.h>
#include <netdb.h>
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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/loopback_peer.hpp"
#include "fuzz/peer_only_connect.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/net/headers.hpp"
#include "kestro/net/http_client.hpp"
#include "kestro/net/url.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace kestro::net;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRedirects = 3;
constexpr std::size_t kMaxBodyBytes = 2048;
constexpr std::string_view kRequestBody = "a=1";
constexpr std::string_view kSecret = "Bearer fuzz";

struct SeenRequest {
  std::string method;
  std::string host;
  std::string authorization;
  std::string body;
};

struct Peer {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::string port_text;
  std::shared_ptr<HttpClient> client;
  // The current input's answers, the connections accepted for it and the requests they carried.
  std::vector<std::string> answers;
  std::size_t accepted = 0;
  std::vector<SeenRequest> seen;
};

asio::awaitable<void> serve(Peer& peer, tcp::socket socket, std::string answer) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(5));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
  (void)n;
  if (!ec) {
    const auto& request = parser.get();
    peer.seen.push_back(
        SeenRequest{std::string(request.method_string()), std::string(request[http::field::host]),
                    std::string(request[http::field::authorization]), request.body()});
  }
  // The answer goes out whatever came in (a TLS hello is no request, and gets it too).
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(answer), kAsTuple);
  (void)wec;
  (void)written;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> accept_loop(Peer& peer) {
  for (;;) {
    auto [ec, socket] = co_await peer.acceptor.async_accept(kAsTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    std::string answer;
    if (!peer.answers.empty())
      answer = peer.answers[std::min(peer.accepted, peer.answers.size() - 1)];
    ++peer.accepted;
    asio::co_spawn(peer.io, serve(peer, std::move(socket), std::move(answer)), asio::detached);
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
    p->port = p->acceptor.local_endpoint().port();
    p->port_text = std::to_string(p->port);
    kestro::fuzz::g_peer_port_be.store(htons(p->port));
    HttpClientConfig config;
    config.connect_timeout = std::chrono::milliseconds(1000);
    config.timeout = std::chrono::milliseconds(5000);
    config.redirect = RedirectPolicy::limited(kMaxRedirects);
    config.tls.use_system_roots = false;
    config.pool_idle_timeout = std::chrono::seconds(0);  // nothing carries over between inputs
    config.max_body_bytes = kMaxBodyBytes;
    auto client = HttpClient::create(std::move(config));
    if (!client) std::abort();
    p->client = std::move(*client);
    asio::co_spawn(p->io, accept_loop(*p), asio::detached);
    return p;
  }();
  return *peer;
}

using kestro::fuzz::with_port;

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Outcome {
  bool sent = false;
  HttpError::Kind error_kind = HttpError::Kind::Builder;
  std::uint16_t status = 0;
  std::string url;
  HeaderMap headers;
  bool body_read = false;
  std::string body;
  std::string second_body;
};

asio::awaitable<Outcome> exchange(HttpClient& client, HttpRequest request) {
  Outcome out;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    out.error_kind = response.error().kind();
    co_return out;
  }
  out.sent = true;
  out.status = response->status();
  out.url = response->url().href();
  out.headers = response->headers();
  auto body = co_await response->bytes();
  if (body) {
    out.body_read = true;
    out.body = std::move(*body);
    auto again = co_await response->bytes();
    if (!again) std::abort();
    out.second_body = std::move(*again);
  } else {
    out.error_kind = body.error().kind();
  }
  co_return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Peer& peer = the_peer();

  std::string method = "GET";
  for (const std::string_view name : {"HEAD", "POST"}) {
    if (text.size() > name.size() && text.substr(0, name.size()) == name &&
        text[name.size()] == '\n') {
      method = std::string(name);
      text.remove_prefix(name.size() + 1);
      break;
    }
  }
  peer.answers.clear();
  const std::string_view separator = "<<next>>";
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(separator, start);
    peer.answers.push_back(with_port(text.substr(start, at - start), peer.port_text));
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  peer.accepted = 0;
  peer.seen.clear();

  const std::string origin = "http://127.0.0.1:" + peer.port_text;
  auto url = Url::parse(origin + "/start?q=1");
  if (!url) std::abort();
  HttpRequest request;
  request.method = method;
  request.url = std::move(*url);
  request.headers.append("authorization", kSecret);
  if (method == "POST") {
    request.headers.append("content-type", "application/x-www-form-urlencoded");
    request.body = std::string(kRequestBody);
  }

  const Outcome out = kestro::core::run_task(peer.io, exchange(*peer.client, std::move(request)));
  kestro::core::run_until_idle(peer.io);

  // Only the peer answers, and at most once per hop.
  if (peer.accepted > kMaxRedirects + 1) std::abort();
  if (!out.sent || !out.body_read) {
    if (out.error_kind == HttpError::Kind::Builder || out.error_kind == HttpError::Kind::Decode)
      std::abort();
  }
  if (out.sent) {
    if (out.status < 100 || out.status > 999) std::abort();
    auto final_url = Url::parse(out.url);
    if (!final_url || final_url->scheme() != "http" || final_url->host_str() != "127.0.0.1" ||
        final_url->port_or_known_default() != peer.port)
      std::abort();
    for (const auto& [name, value] : out.headers) {
      auto checked = parse_header_name(name);
      if (!checked || *checked != name) std::abort();
      if (!check_header_value(value)) std::abort();
    }
    // A redirect the policy can follow is followed, or the exchange fails.
    if (is_redirect(out.status)) {
      if (const auto location = out.headers.get("location")) {
        if (auto next = Url::parse(*location, &*final_url)) {
          if (next->scheme() == "http" || next->scheme() == "https") std::abort();
        }
      }
    }
    if (out.body_read) {
      if (out.body.size() > kMaxBodyBytes) std::abort();
      if (method == "HEAD" && !out.body.empty()) std::abort();
      if (!out.second_body.empty()) std::abort();
    }
  }

  // What the peer was asked: one origin throughout, so the credential stays.
  bool posting = method == "POST";
  for (std::size_t i = 0; i < peer.seen.size(); ++i) {
    const SeenRequest& seen = peer.seen[i];
    if (seen.authorization != kSecret) std::abort();
    if (seen.host != "127.0.0.1:" + peer.port_text) std::abort();
    if (seen.method == "POST") {
      if (!posting || seen.body != kRequestBody) std::abort();
    } else {
      if (seen.method != (method == "HEAD" ? "HEAD" : "GET")) std::abort();
      if (!seen.body.empty()) std::abort();
      posting = false;  // once turned into GET, never POST again
    }
  }
  return 0;
}
