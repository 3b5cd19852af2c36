// The Beast-based exchange code of the HTTP client. All Beast HTTP parsing and serialisation is
// instantiated here once, over one type-erased stream, to keep compile cost in one file.

#include "kestro/net/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <mutex>

#include "kestro/core/runtime.hpp"
#include "kestro/net/name_resolution.hpp"

namespace kestro::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// The most of a response read ahead of its parser, and the longest head.
constexpr std::size_t kReadAheadLimit = 64 * 1024;

core::Error make_error(std::string message, const std::vector<std::string>& causes) {
  if (causes.empty()) return core::Error(std::move(message));
  core::Error error(causes.back());
  for (auto it = causes.rbegin() + 1; it != causes.rend(); ++it)
    error = std::move(error).context(*it);
  return std::move(error).context(std::move(message));
}

// The URL as the client's error texts name it.
std::string url_text(const Url& url, UrlInErrors form) {
  if (form == UrlInErrors::kWhole) return url.href();
  std::string text = url.scheme() + ":";
  if (url.host()) {
    text += "//" + url.host_str();
    if (url.port()) text += ":" + std::to_string(*url.port());
  }
  return text + url.path();
}

std::string sending_message(const Url& url, UrlInErrors form) {
  return "error sending request for url (" + url_text(url, form) + ")";
}

std::string redirect_message(const Url& url, UrlInErrors form) {
  return "error following redirect for url (" + url_text(url, form) + ")";
}

// Beast reports an expired stream deadline as `timeout`, or as `operation_aborted` when the
// expiry lands while an operation of the wrapped stream is pending.
bool is_timeout(const error_code& ec, std::optional<SteadyClock::time_point> deadline) {
  if (ec == beast::error::timeout) return true;
  return ec == asio::error::operation_aborted && deadline && SteadyClock::now() >= *deadline;
}

// A plain or TLS connection seen as one stream, so that Beast's HTTP code is instantiated once.
class Connection {
 public:
  using executor_type = asio::any_io_executor;

  explicit Connection(beast::tcp_stream plain)
      : plain_(std::make_unique<beast::tcp_stream>(std::move(plain))) {}
  explicit Connection(std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls)
      : tls_(std::move(tls)) {}
  ~Connection() { close(); }

  executor_type get_executor() { return lowest().get_executor(); }

  // Handlers and buffer sequences are erased before they reach the TCP and TLS streams, so that
  // the stream operations are compiled once rather than once per Beast operation and stream
  // kind. A "some" operation may move fewer bytes than offered, so passing on only the first
  // buffers stays within its contract.
  class ErasedHandler {
   public:
    using executor_type = asio::any_io_executor;
    using cancellation_slot_type = asio::cancellation_slot;

    template <class Handler>
    ErasedHandler(Handler&& handler, const executor_type& fallback)
        : executor_(asio::get_associated_executor(handler, fallback)),
          slot_(asio::get_associated_cancellation_slot(handler)),
          handler_(std::forward<Handler>(handler)) {}

    executor_type get_executor() const noexcept { return executor_; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }
    void operator()(error_code ec, std::size_t n) { std::move(handler_)(ec, n); }

   private:
    executor_type executor_;
    cancellation_slot_type slot_;
    asio::any_completion_handler<void(error_code, std::size_t)> handler_;
  };
  using WriteBuffers = std::array<asio::const_buffer, 8>;

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    read_erased(first, ErasedHandler(std::forward<Handler>(handler), get_executor()));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    WriteBuffers array{};
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < array.size(); ++it) {
      array[n++] = *it;
    }
    write_erased(array, ErasedHandler(std::forward<Handler>(handler), get_executor()));
  }
  void read_erased(asio::mutable_buffer buffer, ErasedHandler handler) {
    if (tls_) {
      tls_->async_read_some(buffer, std::move(handler));
    } else {
      plain_->async_read_some(buffer, std::move(handler));
    }
  }
  // The array is copied into the operation, which keeps it for as long as it runs.
  void write_erased(const WriteBuffers& buffers, ErasedHandler handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::move(handler));
    } else {
      plain_->async_write_some(buffers, std::move(handler));
    }
  }

  beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }
  void expire_at(std::optional<SteadyClock::time_point> deadline) {
    if (deadline) {
      lowest().expires_at(*deadline);
    } else {
      lowest().expires_never();
    }
  }
  void close() {
    if (!plain_ && !tls_) return;
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }
  bool is_open() { return lowest().socket().is_open(); }

  beast::flat_buffer buffer;

 private:
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
};

// Idle kept-alive connections of every client on one io_context. Living in the context as a
// service, the connections are closed with it and never outlive the socket services they use.
// Clients share them: a connection depends only on its origin and its TLS context (roots and
// client certificate), so a token request and the key-set fetch that follows it, made by two
// clients, pay for one TCP connection and one TLS handshake.
class PoolService : public asio::execution_context::service {
 public:
  using key_type = PoolService;
  static inline asio::execution_context::id id;

  explicit PoolService(asio::execution_context& context) : service(context) {}

  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    purge();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key == key) {
        auto conn = std::move(it->conn);
        idle_.erase(std::next(it).base());
        return conn;
      }
    }
    return nullptr;
  }

  // Keeps `conn` for `idle_timeout`, for any client of this context with the same TLS context.
  // `tls` is that context: held here, its address in `key` cannot name another one meanwhile.
  void put(std::string key, std::unique_ptr<Connection> conn, std::shared_ptr<const void> tls,
           std::chrono::seconds idle_timeout) {
    conn->expire_at(std::nullopt);
    std::lock_guard lock(mutex_);
    purge();
    idle_.push_back(
        Entry{std::move(key), std::move(conn), std::move(tls), SteadyClock::now() + idle_timeout});
    if (idle_.size() > kMaxIdle) idle_.erase(idle_.begin());
  }

 private:
  struct Entry {
    std::string key;
    std::unique_ptr<Connection> conn;
    std::shared_ptr<const void> tls;
    SteadyClock::time_point expiry;
  };

  void shutdown() override {
    std::lock_guard lock(mutex_);
    idle_.clear();
  }

  // Drops the connections that idled too long or that were closed.
  void purge() {
    const auto now = SteadyClock::now();
    std::erase_if(idle_, [&](Entry& e) { return now >= e.expiry || !e.conn->is_open(); });
  }

  static constexpr std::size_t kMaxIdle = 64;
  std::mutex mutex_;
  std::vector<Entry> idle_;
};

// Headers that carry credentials; they do not follow a redirect to another origin.
constexpr std::string_view kCredentialHeaders[] = {
    "authorization", "proxy-authorization", "cookie",
    "cookie2",       "www-authenticate",    "x-aws-ec2-metadata-token",
};

// Negotiate and NTLM may authenticate the connection itself rather than the request: such a
// connection serves no other request, since the pool is shared by every client.
bool binds_connection(const HeaderMap& headers) {
  for (const auto value : headers.get_all("authorization")) {
    const auto scheme = value.substr(0, value.find(' '));
    if (boost::algorithm::iequals(scheme, "Negotiate") || boost::algorithm::iequals(scheme, "NTLM"))
      return true;
  }
  return false;
}

bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<SteadyClock::time_point> earlier(std::optional<SteadyClock::time_point> a,
                                               std::optional<SteadyClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::string tls_failure_text(SSL* ssl, const error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return ec.message();
}

}  // namespace

struct HttpClient::Shared {
  HttpClientConfig config;
  std::shared_ptr<ssl::context> tls;
};

struct HttpResponse::Body {
  std::unique_ptr<Connection> conn;
  PoolService* pool = nullptr;
  std::string pool_key;
  std::shared_ptr<const void> tls;
  std::chrono::seconds idle_timeout{0};
  std::unique_ptr<http::response_parser<http::string_body>> parser;
  std::optional<SteadyClock::time_point> deadline;
  // The body limit, when it was left to the body read (BodyLimitCheck::kWithBody).
  std::optional<std::uint64_t> deferred_limit;
  bool done = false;
  // Whether the connection may serve other requests, of any client, once this body is read.
  bool reusable = true;
};

HttpError::HttpError(Kind kind, std::string message, std::vector<std::string> causes,
                     bool timed_out)
    : kind_(kind), timed_out_(timed_out), error_(make_error(std::move(message), causes)) {}

HttpError HttpError::decode(std::string cause) {
  return HttpError(Kind::Decode, "error decoding response body", {std::move(cause)});
}

HeaderMap HttpClientConfig::default_request_headers() {
  HeaderMap headers;
  headers.append("accept", "*/*");
  return headers;
}

HttpResponse::HttpResponse(std::uint16_t status, HeaderMap headers, Url url,
                           std::shared_ptr<Body> body)
    : status_(status), headers_(std::move(headers)), url_(std::move(url)), body_(std::move(body)) {}

asio::awaitable<HttpResult<std::string>> HttpResponse::bytes() {
  if (!body_ || body_->done) co_return std::string();
  auto& body = *body_;
  body.done = true;
  if (!body.parser->is_done()) {
    if (body.deferred_limit) {
      // The parser checks an announced length only while reading the head; no body byte has
      // been parsed yet, so the whole limit still applies from here.
      const auto length = body.parser->content_length();
      if (length && *length > *body.deferred_limit) {
        body.conn.reset();
        co_return core::unexpected(
            HttpError(HttpError::Kind::Body, "error reading a body from connection",
                      {http::make_error_code(http::error::body_limit).message()}));
      }
      body.parser->body_limit(*body.deferred_limit);
    }
    body.conn->expire_at(body.deadline);
    auto [ec, n] = co_await http::async_read(*body.conn, body.conn->buffer, *body.parser, kAsTuple);
    (void)n;
    if (ec) {
      body.conn.reset();
      if (is_timeout(ec, body.deadline))
        co_return core::unexpected(HttpError(HttpError::Kind::Body,
                                             "error reading a body from connection",
                                             {"operation timed out"}, true));
      co_return core::unexpected(
          HttpError(HttpError::Kind::Body, "error reading a body from connection", {ec.message()}));
    }
  }
  std::string text = std::move(body.parser->get().body());
  if (body.reusable && body.parser->get().keep_alive() && body.conn && body.conn->is_open()) {
    body.pool->put(body.pool_key, std::move(body.conn), body.tls, body.idle_timeout);
  }
  body.conn.reset();
  co_return text;
}

HttpResult<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientConfig config) {
  // Clients with the same roots share one context; peer names are checked per connection.
  auto tls = shared_client_tls_context(config.tls);
  if (!tls)
    return core::unexpected(
        HttpError(HttpError::Kind::Builder, "builder error", {tls.error().message()}));
  auto shared = std::make_shared<Shared>();
  shared->config = std::move(config);
  shared->tls = std::move(*tls);
  return std::make_shared<HttpClient>(std::move(shared));
}

asio::awaitable<HttpResult<std::shared_ptr<HttpClient>>> HttpClient::create_async(
    HttpClientConfig config) {
  if (client_roots_ready(config.tls)) co_return create(std::move(config));
  // Named, and capturing by reference only: GCC 12 destroys class temporaries made inside a
  // co_await expression twice.
  auto make = [&config] { return create(std::move(config)); };
  auto made = co_await core::spawn_blocking(make);
  co_return made;
}

const HttpClientConfig& HttpClient::config() const { return shared_->config; }

namespace {

struct Exchange {
  PoolService* pool = nullptr;
  std::string pool_key;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<http::response_parser<http::string_body>> parser;
};

asio::awaitable<HttpResult<std::unique_ptr<Connection>>> connect(
    HttpClient::Shared& shared, const Url& url, std::optional<SteadyClock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  const Host& host = *url.host();
  const std::uint16_t port = *url.port_or_known_default();
  const auto connect_deadline =
      earlier(deadline, shared.config.connect_timeout
                            ? std::optional(SteadyClock::now() + *shared.config.connect_timeout)
                            : std::nullopt);
  const auto fail = [&](std::vector<std::string> causes, bool timed_out = false) {
    return core::unexpected(HttpError(HttpError::Kind::Connect,
                                      sending_message(url, shared.config.url_in_errors),
                                      std::move(causes), timed_out));
  };

  std::vector<tcp::endpoint> endpoints;
  if (host.kind() == Host::Kind::Ipv4) {
    endpoints.emplace_back(asio::ip::address_v4(host.ipv4().octets), port);
  } else if (host.kind() == Host::Kind::Ipv6) {
    endpoints.emplace_back(asio::ip::address_v6(host.ipv6().octets()), port);
  } else {
    // The deadline ends the lookup too.
    const std::string service = std::to_string(port);
    auto [ec, results] = co_await resolve_name(host.text(), service, {}, connect_deadline);
    if (ec == asio::error::timed_out && connect_deadline && SteadyClock::now() >= *connect_deadline)
      co_return fail({"operation timed out"}, true);
    if (ec) co_return fail({"dns error", ec.message()});
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  beast::tcp_stream stream(ex);
  if (connect_deadline) {
    stream.expires_at(*connect_deadline);
  } else {
    stream.expires_never();
  }
  auto [ec, endpoint] = co_await stream.async_connect(endpoints, kAsTuple);
  (void)endpoint;
  if (ec) {
    if (is_timeout(ec, connect_deadline)) co_return fail({"operation timed out"}, true);
    co_return fail({"tcp connect error", ec.message()});
  }
  stream.socket().set_option(tcp::no_delay(true), ec);

  if (url.scheme() == "http") {
    stream.expires_never();
    co_return std::make_unique<Connection>(std::move(stream));
  }

  auto tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(stream), *shared.tls);
  SSL* ssl = tls->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // A name the library could not take would leave the certificate's name unchecked: the
  // connection ends as a failed verification does.
  bool name_set = false;
  if (host.is_domain()) {
    const std::string name(host.text());
    name_set = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
               X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
  } else {
    name_set = X509_VERIFY_PARAM_set1_ip_asc(param, host.unbracketed().c_str()) == 1;
  }
  if (!name_set) {
    co_return fail(
        {"tls handshake failed", "certificate verify failed: the server's name cannot be checked"});
  }
  auto [hec] = co_await tls->async_handshake(ssl::stream_base::client, kAsTuple);
  if (hec) {
    if (is_timeout(hec, connect_deadline)) co_return fail({"operation timed out"}, true);
    co_return fail({"tls handshake failed", tls_failure_text(ssl, hec)});
  }
  beast::get_lowest_layer(*tls).expires_never();
  co_return std::make_unique<Connection>(std::move(tls));
}

http::request<http::string_body> to_beast(const HttpRequest& request) {
  http::request<http::string_body> req;
  const auto verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    req.method_string(request.method);
  } else {
    req.method(verb);
  }
  req.target(request.url.request_target());
  req.version(11);
  if (!request.headers.contains("host")) {
    std::string host = request.url.host_str();
    if (request.url.port()) host += ":" + std::to_string(*request.url.port());
    req.set(http::field::host, host);
  }
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  const bool has_content_length = request.headers.contains("content-length");
  req.body() = request.body;
  if (!has_content_length && !request.headers.contains("transfer-encoding") &&
      (!request.body.empty() || verb == http::verb::post || verb == http::verb::put ||
       verb == http::verb::patch)) {
    req.content_length(request.body.size());
  }
  return req;
}

// One request on one connection, up to the response head.
asio::awaitable<HttpResult<Exchange>> exchange(HttpClient::Shared& shared,
                                               const HttpRequest& request,
                                               std::optional<SteadyClock::time_point> deadline) {
  const Url& url = request.url;
  // Made only when the exchange fails.
  const auto failed_sending = [&] { return sending_message(url, shared.config.url_in_errors); };
  if (url.scheme() != "http" && url.scheme() != "https") {
    co_return core::unexpected(
        HttpError(HttpError::Kind::Builder,
                  "builder error for url (" + url_text(url, shared.config.url_in_errors) + ")",
                  {"URL scheme is not allowed"}));
  }
  if (!url.host() || url.host()->kind() == Host::Kind::Empty) {
    co_return core::unexpected(
        HttpError(HttpError::Kind::Builder,
                  "builder error for url (" + url_text(url, shared.config.url_in_errors) + ")",
                  {"URL has no host"}));
  }
  const auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<PoolService>(asio::query(ex, asio::execution::context));
  // Plain connections depend on the origin alone.
  const auto tls_id =
      url.scheme() == "https" ? reinterpret_cast<std::uintptr_t>(shared.tls.get()) : 0;
  const std::string key = std::to_string(tls_id) + "|" + url.scheme() + "://" + url.host_str() +
                          ":" + std::to_string(*url.port_or_known_default());
  const auto beast_request = to_beast(request);

  for (int attempt = 0;; ++attempt) {
    auto conn = attempt == 0 ? pool.take(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      KESTRO_CO_ASSIGN_OR_RETURN(conn, co_await connect(shared, url, deadline));
    }
    conn->buffer.clear();
    // Bytes read ahead of the parser: a head, a chunk-size line or a trailer section longer than
    // this fails the read instead of growing memory (or a trailer field past what the parser can
    // store, which it would throw for).
    conn->buffer.max_size(kReadAheadLimit);
    conn->expire_at(deadline);
    auto [wec, written] = co_await http::async_write(*conn, beast_request, kAsTuple);
    (void)written;
    error_code ec = wec;
    auto parser = std::make_unique<http::response_parser<http::string_body>>();
    parser->header_limit(kReadAheadLimit);
    if (shared.config.body_limit_check == BodyLimitCheck::kWithHead) {
      parser->body_limit(shared.config.max_body_bytes);
    } else {
      parser->body_limit(boost::none);
    }
    if (request.method == "HEAD") parser->skip(true);
    if (!ec) {
      conn->expire_at(deadline);
      auto [rec, n] = co_await http::async_read_header(*conn, conn->buffer, *parser, kAsTuple);
      (void)n;
      ec = rec;
    }
    if (!ec) {
      // Beast takes any three digits as the status; a status code is 100 to 999 ("023" is none).
      if (parser->get().result_int() < 100)
        co_return core::unexpected(HttpError(HttpError::Kind::Request, failed_sending(),
                                             {"invalid HTTP status-code parsed"}));
      co_return Exchange{&pool, key, std::move(conn), std::move(parser)};
    }
    // A pooled connection the server has closed in the meantime: try once more on a new one,
    // unless the server may already have acted on a request that is not safe to repeat.
    const bool timed_out = is_timeout(ec, deadline);
    const bool repeatable = wec || is_idempotent(request.method);
    if (reused && repeatable && !timed_out && ec != asio::error::operation_aborted) continue;
    if (timed_out)
      co_return core::unexpected(
          HttpError(HttpError::Kind::Request, failed_sending(), {"operation timed out"}, true));
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::ssl::error::stream_truncated)
      co_return core::unexpected(HttpError(HttpError::Kind::Request, failed_sending(),
                                           {"connection closed before message completed"}));
    co_return core::unexpected(
        HttpError(HttpError::Kind::Request, failed_sending(), {ec.message()}));
  }
}

}  // namespace

asio::awaitable<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto shared = shared_;  // the client may go away while the exchange runs
  const auto& config = shared->config;
  const auto timeout = request.timeout ? request.timeout : config.timeout;
  const std::optional<SteadyClock::time_point> deadline =
      timeout ? std::optional(SteadyClock::now() + *timeout) : std::nullopt;
  for (const auto& [name, value] : config.default_headers) {
    if (!request.headers.contains(name)) request.headers.append(name, value);
  }
  std::size_t redirects = 0;
  for (;;) {
    KESTRO_CO_ASSIGN_OR_RETURN(auto ex, co_await exchange(*shared, request, deadline));
    const auto& head = ex.parser->get();
    const unsigned status = head.result_int();
    HeaderMap headers;
    for (const auto& field : head) headers.append(field.name_string(), field.value());

    if (is_redirect(status) && config.redirect.max_redirects > 0) {
      if (const auto location = headers.get("location")) {
        if (auto next = Url::parse(*location, &request.url)) {
          if (++redirects > config.redirect.max_redirects) {
            co_return core::unexpected(HttpError(
                HttpError::Kind::Redirect, redirect_message(request.url, config.url_in_errors),
                {"too many redirects"}));
          }
          if (next->scheme() != "http" && next->scheme() != "https") {
            co_return core::unexpected(HttpError(
                HttpError::Kind::Redirect, redirect_message(request.url, config.url_in_errors),
                {"URL scheme is not allowed"}));
          }
          // The unread redirect body goes with its connection.
          ex.conn.reset();
          if (status == 301 || status == 302 || status == 303) {
            if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
            request.body.clear();
            for (const auto name :
                 {"content-type", "content-length", "content-encoding", "transfer-encoding"})
              request.headers.remove(name);
          }
          if (!next->same_origin(request.url)) {
            for (const auto name : kCredentialHeaders) request.headers.remove(name);
          }
          request.headers.remove("host");
          request.url = std::move(*next);
          continue;
        }
      }
    }
    auto body = std::make_shared<HttpResponse::Body>();
    body->conn = std::move(ex.conn);
    body->pool = ex.pool;
    body->pool_key = std::move(ex.pool_key);
    body->tls = shared->tls;
    body->idle_timeout = config.pool_idle_timeout;
    body->parser = std::move(ex.parser);
    body->deadline = deadline;
    body->reusable = !binds_connection(request.headers);
    if (config.body_limit_check == BodyLimitCheck::kWithBody)
      body->deferred_limit = config.max_body_bytes;
    co_return HttpResponse(static_cast<std::uint16_t>(status), std::move(headers),
                           std::move(request.url), std::move(body));
  }
}

}  // namespace kestro::net
