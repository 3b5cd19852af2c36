#pragma once

// The HTTP/1.1 client of every outgoing request (identity, key sets, cloud metadata, cusp
// functions): plain and TLS connections, time-outs, redirects, default headers and a connection
// pool. It never reads proxy settings from the environment.
//
//   auto client = HttpClient::create({.timeout = 2s});
//   HttpRequest request{.method = "GET", .url = *Url::parse("https://example.com/keys")};
//   auto response = co_await (*client)->send(std::move(request));   // status and headers
//   auto body = co_await response->bytes();                         // then the body
//
// A client is used from one io_context for its whole life. Idle kept-alive connections are pooled
// per io_context and shared by its clients with the same TLS settings.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestro/core/error.hpp"
#include "kestro/core/result.hpp"
#include "kestro/net/headers.hpp"
#include "kestro/net/tls.hpp"
#include "kestro/net/url.hpp"

namespace kestro::net {

struct HttpRequest {
  // An HTTP method token, upper case by convention ("GET", "POST", ...).
  std::string method = "GET";
  Url url;
  HeaderMap headers;
  std::string body;
  // Bounds this exchange from its start until the body has been read; replaces the client's
  // total time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

// A failed exchange. The message names the step that failed ("error sending request for url
// (...)", "error reading a body from connection", ...); the causes say why. Neither ever holds
// a header value or a body of the request.
class HttpError {
 public:
  enum class Kind {
    Builder,   // the client or the request could not be made
    Connect,   // name resolution, TCP connect or the TLS handshake failed
    Request,   // writing the request or reading the response head failed
    Redirect,  // a redirect could not be followed (too many, unsupported scheme)
    Body,      // reading the response body failed
    Decode,    // the body could not be decoded as the caller asked
  };

  HttpError(Kind kind, std::string message, std::vector<std::string> causes = {},
            bool timed_out = false);

  Kind kind() const { return kind_; }
  // The time-out of the request or of the connection attempt ran out.
  bool is_timeout() const { return timed_out_; }
  bool is_connect() const { return kind_ == Kind::Connect; }
  bool is_body() const { return kind_ == Kind::Body; }
  const core::Error& error() const { return error_; }
  const std::string& message() const { return error_.message(); }

  operator core::Error() const { return error_; }  // NOLINT: errors flow into core::Error results

  // The body could not be decoded; `cause` is the decoder's message.
  static HttpError decode(std::string cause);

 private:
  Kind kind_;
  bool timed_out_;
  core::Error error_;
};

template <class T>
using HttpResult = core::Result<T, HttpError>;

struct RedirectPolicy {
  // Follows no redirect: a 3xx answer is returned like any other.
  static RedirectPolicy none() { return RedirectPolicy{0}; }
  // Follows up to `max` redirects; one more fails with "too many redirects".
  static RedirectPolicy limited(std::size_t max) { return RedirectPolicy{max}; }

  std::size_t max_redirects = 10;
};

// How a client's error texts name the URL of its request.
enum class UrlInErrors {
  kWhole,
  // Scheme, host, port and path only: for requests whose query or user info carries secrets.
  kWithoutQuery,
};

// When a response whose head announces a body longer than the client's limit fails.
enum class BodyLimitCheck {
  // send() fails as soon as the head is read.
  kWithHead,
  // send() returns the head; bytes() fails with a Body error. For callers that report a failed
  // body read apart from a failed exchange, or that may drop a body unread.
  kWithBody,
};

struct HttpClientConfig {
  // Time allowed for name resolution, TCP connect and the TLS handshake of one connection.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Time allowed for a whole exchange, from sending until the body is read.
  std::optional<std::chrono::milliseconds> timeout;
  RedirectPolicy redirect = RedirectPolicy::limited(10);
  // Sent with every request that does not set a header of the same name itself.
  HeaderMap default_headers = default_request_headers();
  TlsClientSettings tls;
  // Idle pooled connections older than this are not reused.
  std::chrono::seconds pool_idle_timeout{90};
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  BodyLimitCheck body_limit_check = BodyLimitCheck::kWithHead;
  UrlInErrors url_in_errors = UrlInErrors::kWhole;

  // "accept: */*".
  static HeaderMap default_request_headers();
};

class HttpResponse {
 public:
  struct Body;

  std::uint16_t status() const { return status_; }
  const HeaderMap& headers() const { return headers_; }
  // The URL that gave this answer (the last one of a redirect chain).
  const Url& url() const { return url_; }

  // Reads the whole body (once; later calls give ""). A kept-alive connection then goes back to
  // the client's pool. Fails with a Body error, also when the request's time-out runs out.
  boost::asio::awaitable<HttpResult<std::string>> bytes();

  HttpResponse(std::uint16_t status, HeaderMap headers, Url url, std::shared_ptr<Body> body);

 private:
  std::uint16_t status_;
  HeaderMap headers_;
  Url url_;
  std::shared_ptr<Body> body_;
};

class HttpClient {
 public:
  struct Shared;

  // Fails when the TLS set-up fails (unreadable roots, a bad extra root or client certificate).
  // The first client of a set of roots parses them (see make_client_tls_context), blocking the
  // calling thread: on a runtime worker, prefer create_async.
  static HttpResult<std::shared_ptr<HttpClient>> create(HttpClientConfig config = {});

  // Like create, but when the roots of `config.tls` are not parsed yet the client is made on the
  // blocking pool, so that the caller's worker goes on with other tasks meanwhile; concurrent
  // first callers share one parse. Otherwise the client is made at once, on the caller's thread.
  // Pass a named config (std::move(config)): GCC 12 destroys a by-value argument made inside a
  // co_await expression twice, so there is no default argument either.
  static boost::asio::awaitable<HttpResult<std::shared_ptr<HttpClient>>> create_async(
      HttpClientConfig config);

  // Sends the request and waits for the response head, following redirects by the policy:
  // 301, 302 and 303 turn the method into GET (HEAD stays) and drop the body; 307 and 308 keep
  // both; a redirect to another origin drops the credential headers (authorization, cookies,
  // metadata tokens). Closing the returned awaitable's operation (cancellation) closes the socket.
  boost::asio::awaitable<HttpResult<HttpResponse>> send(HttpRequest request);

  const HttpClientConfig& config() const;

  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestro::net
