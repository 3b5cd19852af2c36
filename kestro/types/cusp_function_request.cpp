#include "kestro/types/cusp_function_request.hpp"

#include <algorithm>

#include "kestro/net/headers.hpp"
#include "kestro/net/url.hpp"

namespace kestro::types {
namespace {

// Time-outs come from directives as whole seconds up to 2^64-1; far beyond any real wait, they
// are capped so that adding them to a clock reading cannot overflow.
std::chrono::milliseconds seconds_to_timeout(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds = std::uint64_t{1} << 30;
  return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

core::Result<net::HttpRequest> assemble(const HttpRequestFunctionParts& parts) {
  net::HttpRequest request;
  request.method = std::string(http_method_text(parts.method));
  KESTRO_ASSIGN_OR_RETURN(request.url, net::Url::parse(credential_request_url_text(parts)));
  for (const auto& [name, value] : parts.headers) {
    KESTRO_ASSIGN_OR_RETURN(const std::string lower_name, net::parse_header_name(name));
    KESTRO_RETURN_IF_ERROR(net::check_header_value(value));
    request.headers.append(lower_name, value);
  }
  if (parts.query_params) {
    for (const auto& params : *parts.query_params) {
      for (const auto& [name, value] : params) request.url.append_query_pair(name, value);
    }
  }
  request.body = parts.template_.data.dump(-1, ' ', /*ensure_ascii=*/false,
                                           nlohmann::json::error_handler_t::replace);
  if (!request.headers.contains("content-type")) {
    request.headers.append("content-type", "application/json");
  }
  return request;
}

}  // namespace

boost::asio::awaitable<core::Result<net::HttpResponse>> PreparedRequest::send() const {
  if (!request_) co_return core::unexpected(request_.error());
  auto response = co_await client_->send(*request_);
  if (!response) co_return core::unexpected(core::Error(response.error()));
  co_return std::move(*response);
}

std::string credential_request_url_text(const HttpRequestFunctionParts& parts) {
  return std::string(parts.tls ? "https" : "http") + "://" + parts.host + ":" +
         std::to_string(parts.port) + parts.path.value_or("");
}

core::Result<PreparedRequest> build_http_request(const HttpRequestFunctionParts& parts) {
  net::HttpClientConfig config;
  config.connect_timeout = seconds_to_timeout(parts.timeout_connect);
  config.timeout = seconds_to_timeout(parts.timeout);
  // The query may carry keys and tokens; failures are logged and go into events.
  config.url_in_errors = net::UrlInErrors::kWithoutQuery;
  // A body past the limit is a failed body read, seen only by a caller that reads the body.
  config.body_limit_check = net::BodyLimitCheck::kWithBody;
  auto client = net::HttpClient::create(std::move(config));
  if (!client) return core::unexpected(core::Error(client.error()));
  return PreparedRequest(std::move(*client), assemble(parts));
}

core::Result<PreparedRequest> build_resolved_request(
    const HttpRequestFunctionParts& parts,
    std::optional<AgentProxyDirectiveFiltersInjectHTTP> resolved_filters) {
  HttpRequestFunctionParts copy = parts;
  if (resolved_filters) {
    const auto filters = std::move(*resolved_filters);
    resolved_filters.reset();
    for (const auto& filter : filters.body_filters) {
      KESTRO_RETURN_IF_ERROR(apply_body_filter(filter, copy.template_.data));
    }
  }
  return build_http_request(copy);
}

}  // namespace kestro::types
