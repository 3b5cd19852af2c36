#pragma once

// Reading the link-local metadata services (instance metadata, container credentials): one
// request, a total time-out, the body as text.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"
#include "kestro/net/http_client.hpp"

namespace kestro::aws {

class MetadataReading {
 public:
  virtual ~MetadataReading() = default;
  // Sends `request` once with `timeout` as its total time-out (connection, answer and body) and
  // returns the body as text. The HTTP client's failure passes through unchanged; a status
  // outside 200 to 299 fails with "Non-success status code (" + status + ") while accessing
  // metadata URL: " + the request URL. The body is decoded by its Content-Type charset (a
  // byte-order mark overriding it, UTF-8 when none is named or known, U+FFFD for bad bytes).
  virtual boost::asio::awaitable<core::Result<std::string>> get_metadata_text(
      net::HttpRequest request, std::chrono::milliseconds timeout) = 0;
};

// MetadataReading over an HTTP client shared by the whole process.
class HttpMetadataReader final : public MetadataReading {
 public:
  explicit HttpMetadataReader(std::shared_ptr<net::HttpClient> client)
      : client_(std::move(client)) {}

  boost::asio::awaitable<core::Result<std::string>> get_metadata_text(
      net::HttpRequest request, std::chrono::milliseconds timeout) override;

 private:
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace kestro::aws
