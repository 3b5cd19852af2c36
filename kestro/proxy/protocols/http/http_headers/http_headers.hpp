#pragma once

// URI helpers and the bound of a forwarded field value, shared by the request service and the
// filters.
//
// URIs are Boost.URL values: they keep a request target as the client wrote it (an explicit
// default port, letter case, dot segments) and hold the origin form ("/a?b") that most requests
// carry, which a WHATWG URL cannot.

#include <boost/url/url.hpp>
#include <boost/url/url_view_base.hpp>
#include <cstddef>
#include <string_view>

namespace kestro::proxy::protocols::http::http_headers {

// The URI's scheme, authority and path, without query or fragment; an empty path becomes "/".
boost::urls::url uri_without_query(const boost::urls::url_view_base& uri);
// The same into `out`, which keeps its buffer.
void assign_uri_without_query(boost::urls::url& out, const boost::urls::url_view_base& uri);

// The longest field value that a head the engine forwards can hold: Beast keeps a field's length
// in 16 bits, its line end included, and throws on a longer value.
inline constexpr std::size_t kFieldValueLimit = 65533;
// What setting a longer value is refused with; it names the bound, never the value.
inline constexpr std::string_view kFieldValueTooLong = "header value exceeds 65533 bytes";

}  // namespace kestro::proxy::protocols::http::http_headers
