#include "kestro/aws/metadata.hpp"

#include <fmt/format.h>

#include "kestro/net/charset.hpp"

namespace kestro::aws {

boost::asio::awaitable<core::Result<std::string>> HttpMetadataReader::get_metadata_text(
    net::HttpRequest request, std::chrono::milliseconds timeout) {
  request.timeout = timeout;
  const std::string url = request.url.href();
  auto response = co_await client_->send(std::move(request));
  if (!response) {
    co_return core::unexpected(response.error().error());
  }
  if (response->status() < 200 || response->status() > 299) {
    co_return core::fail(fmt::format(
        "Non-success status code ({}) while accessing metadata URL: {}", response->status(), url));
  }
  auto body = co_await response->bytes();
  if (!body) {
    co_return core::unexpected(body.error().error());
  }
  // The Content-Type charset by the standard encoding labels, a byte-order mark overriding it.
  co_return net::decode_body_text(response->headers().get("content-type"), *body);
}

}  // namespace kestro::aws
