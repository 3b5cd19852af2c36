#pragma once
// The engine's rule for a hop's fields, on Beast's fields: what the reference head readings of the
// tests and fuzz targets pass on, so that they hold the engine's readers to the very same rule.
#include <boost/beast/http/fields.hpp>

#include "kestro/proxy/protocols/http/http_headers/hop_by_hop_walk.hpp"

namespace kestro::proxy::protocols::http::testing_support {

// Removes from `fields` what http_headers::remove_hop_by_hop_fields removes from a head.
inline void remove_hop_by_hop_fields(boost::beast::http::fields& fields) {
  http_headers::detail::remove_hop_by_hop_from(fields);
}

}  // namespace kestro::proxy::protocols::http::testing_support
