#pragma once

// Turning a credential function's request description into a request ready to send.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/net/http_client.hpp"
#include "kestro/types/cusp_function.hpp"
#include "kestro/types/filter.hpp"

namespace kestro::types {

// A request with an HTTP client of its own, made for it alone. It holds either the request or the
// first error met while assembling it (URL, header name or value); sending reports that error
// without opening a connection.
class PreparedRequest {
 public:
  PreparedRequest(std::shared_ptr<net::HttpClient> client, core::Result<net::HttpRequest> request)
      : client_(std::move(client)), request_(std::move(request)) {}

  const std::shared_ptr<net::HttpClient>& client() const { return client_; }
  const core::Result<net::HttpRequest>& request() const { return request_; }

  // Sends the request and waits for the response head; fails with the held error, if any,
  // without opening a connection. The body, within the client's limit, is read from the response.
  boost::asio::awaitable<core::Result<net::HttpResponse>> send() const;

 private:
  std::shared_ptr<net::HttpClient> client_;
  core::Result<net::HttpRequest> request_;
};

// "https" or "http", "://", host, ":", port and the path when present, nothing escaped.
std::string credential_request_url_text(const HttpRequestFunctionParts& parts);

// Builds the prepared request: a new client with the connect and total time-outs of the parts
// (seconds), the method, the URL, the headers appended in order (a repeated name gets one more
// value), the query parameters appended in form encoding, and the template data as compact JSON
// with "content-type: application/json" unless the headers set a content type. The client's
// error texts name the URL without its query, and a body past its limit fails the body read,
// not the sending. Fails only when the client cannot be made: a URL or header that does not
// parse is held in the prepared request.
core::Result<PreparedRequest> build_http_request(const HttpRequestFunctionParts& parts);

// Applies the body filters of `resolved_filters` in order to a copy of the parts' template data
// (the first failing filter's error is returned unchanged), then builds from the copy. The parts
// themselves are never changed.
core::Result<PreparedRequest> build_resolved_request(
    const HttpRequestFunctionParts& parts,
    std::optional<AgentProxyDirectiveFiltersInjectHTTP> resolved_filters);

}  // namespace kestro::types
