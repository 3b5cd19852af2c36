#pragma once
// The client workload's request body as a served connection reads it, telling the client
// "100 Continue" where it waits for that; and the dropping of a body nobody read. Internal to the
// serving.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "kestro/proxy/protocols/http/body.hpp"
#include "kestro/proxy/protocols/http/request_reading.hpp"
#include "kestro/proxy/protocols/http/served_connection.hpp"

namespace kestro::proxy::protocols::http {
namespace detail {

// The body of the request that `reader` reads from `connection`; both must outlive it.
std::unique_ptr<BodySource> client_body(Connection& connection, RequestReader& reader);

// Reads and drops the rest of a request body that nobody read, so that the next request can
// follow; false when there is more than kDrainLimit of it or reading fails.
boost::asio::awaitable<bool> drain_request_body(Connection& connection, RequestReader& reader);

}  // namespace detail
}  // namespace kestro::proxy::protocols::http
