#pragma once

// The metadata fetch helper: every request of platform detection and of the cloud sources to an
// instance metadata service goes through one process-wide HTTP client and one function, so that
// every source reports the same exchange failures in the same words.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/net/http_client.hpp"

namespace kestro::assessment {

// The one HTTP client of all metadata requests: default settings but for at most 10 redirects;
// no client-wide or connect time-out (each request brings its own). Built on first use; a build
// failure ends the process with "cannot initialize TLS and/or system configuration".
class MetadataHttpClient {
 public:
  // For tasks: the first build, which parses the system roots unless they are parsed already,
  // runs on the blocking pool (net::HttpClient::create_async), so that no runtime worker stalls
  // for it; concurrent first callers share that parse and end up with the same client.
  boost::asio::awaitable<std::shared_ptr<net::HttpClient>> get_async();
  // For synchronous code: the first build blocks the calling thread.
  std::shared_ptr<net::HttpClient> get();

 private:
  static net::HttpClientConfig config();
  std::shared_ptr<net::HttpClient> current();
  // Keeps the first client made (or ends the process when `made` failed and none is kept).
  std::shared_ptr<net::HttpClient> keep(net::HttpResult<std::shared_ptr<net::HttpClient>> made);

  std::mutex mutex_;
  std::shared_ptr<net::HttpClient> client_;
};

extern MetadataHttpClient METADATA_HTTP_CLIENT;

// Sends `request` (method, absolute URL, headers) with METADATA_HTTP_CLIENT under a time-out of
// `timeout_ms` for the whole exchange and returns the body as UTF-8 text (charset of the
// Content-Type, byte-order mark, U+FFFD for malformed bytes). Failures:
// - not sent (no connection, time-out before the head, too many redirects): the client error and
//   its causes joined with "; ", as one message without causes;
// - a status outside 200-299: "Non-success status code (<status>) while accessing metadata URL: "
//   + the URL as handed in;
// - the body not read (also a time-out while it arrives): the client error itself.
boost::asio::awaitable<core::Result<std::string>> get_metadata_text(net::HttpRequest request,
                                                                    std::uint64_t timeout_ms);

}  // namespace kestro::assessment
