#include "kestro/assessment/helper.hpp"

#include <algorithm>

#include "kestro/core/runtime.hpp"
#include "kestro/net/charset.hpp"

namespace kestro::assessment {

MetadataHttpClient METADATA_HTTP_CLIENT;

net::HttpClientConfig MetadataHttpClient::config() {
  net::HttpClientConfig config;
  config.redirect = net::RedirectPolicy::limited(10);
  return config;
}

std::shared_ptr<net::HttpClient> MetadataHttpClient::current() {
  std::lock_guard lock(mutex_);
  return client_;
}

std::shared_ptr<net::HttpClient> MetadataHttpClient::keep(
    net::HttpResult<std::shared_ptr<net::HttpClient>> made) {
  std::lock_guard lock(mutex_);
  if (!client_) {
    if (!made) core::fatal("cannot initialize TLS and/or system configuration");
    client_ = std::move(*made);
  }
  return client_;
}

boost::asio::awaitable<std::shared_ptr<net::HttpClient>> MetadataHttpClient::get_async() {
  if (auto client = current()) co_return client;
  // The config is named: GCC 12 destroys a by-value argument made inside a co_await twice.
  net::HttpClientConfig settings = config();
  auto made = co_await net::HttpClient::create_async(std::move(settings));
  co_return keep(std::move(made));
}

std::shared_ptr<net::HttpClient> MetadataHttpClient::get() {
  if (auto client = current()) return client;
  return keep(net::HttpClient::create(config()));
}

boost::asio::awaitable<core::Result<std::string>> get_metadata_text(net::HttpRequest request,
                                                                    std::uint64_t timeout_ms) {
  const std::string url = request.url.href();
  // Far beyond any real time-out, yet safe to add to a steady-clock time.
  request.timeout = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ULL << 40));
  auto client = co_await METADATA_HTTP_CLIENT.get_async();
  auto response = co_await client->send(std::move(request));
  if (!response) co_return core::fail(core::format_error_chain(response.error()));
  const auto status = response->status();
  if (status < 200 || status > 299) {
    co_return core::fail("Non-success status code (" + std::to_string(status) +
                         ") while accessing metadata URL: " + url);
  }
  auto body = co_await response->bytes();
  if (!body) co_return core::unexpected(core::Error(body.error()));
  co_return net::decode_body_text(response->headers().get("content-type"), *body);
}

}  // namespace kestro::assessment
