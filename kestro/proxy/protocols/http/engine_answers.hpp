#pragma once
// The engine's own answers: to a TRACE and to an OPTIONS that Max-Forwards ends here, which are
// never passed on, and the refusal of a request that cannot be served, which ends its
// connection; and the one empty response that these and a CONNECT's answers start from.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "kestro/proxy/protocols/http/served_connection.hpp"
#include "kestro/proxy/protocols/http/workload_message.hpp"

namespace kestro::proxy::protocols::http {
namespace detail {

// An HTTP/1.1 answer of `status` with an empty body.
HttpResponse empty_response(unsigned status);

// The engine's own answer to a request that is not passed on: a TRACE, and an OPTIONS whose
// Max-Forwards says that this proxy is its last recipient. An OPTIONS passed on has one hop
// fewer left.
std::optional<HttpResponse> answer_of_the_engine(HttpRequest& request);

inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
inline constexpr std::string_view kGatewayTimeout =
    "HTTP/1.1 504 Gateway Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Answers a request that cannot be served as HTTP/1.1 with 400 (or `answer`) and ends the
// connection. What the client still sends is read and dropped for a moment (up to a bound) before
// the close: closing with unread bytes would reset the connection, and a reset can destroy the
// answer before the client has read it.
boost::asio::awaitable<void> refuse_and_close(Connection& connection, std::string_view reason,
                                              std::string_view answer = kBadRequest);

}  // namespace detail
}  // namespace kestro::proxy::protocols::http
