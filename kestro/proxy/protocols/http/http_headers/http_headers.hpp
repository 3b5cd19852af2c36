#pragma once

// The bound of a forwarded field value, shared by the request service and the filters.

#include <cstddef>
#include <string_view>

namespace kestro::proxy::protocols::http::http_headers {

// The longest field value that a head the engine forwards can hold: Beast keeps a field's length
// in 16 bits, its line end included, and throws on a longer value.
inline constexpr std::size_t kFieldValueLimit = 65533;
// What setting a longer value is refused with; it names the bound, never the value.
inline constexpr std::string_view kFieldValueTooLong = "header value exceeds 65533 bytes";

}  // namespace kestro::proxy::protocols::http::http_headers
