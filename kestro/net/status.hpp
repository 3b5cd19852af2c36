#pragma once

// HTTP status codes and their canonical reason phrases.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::net {

// The IANA-registered reason phrase of a status code ("Not Found" for 404), or none.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// The code and its reason phrase: "404 Not Found"; "<unknown status code>" stands in for the
// phrase of a code without one ("599 <unknown status code>").
std::string status_text(std::uint16_t status);

}  // namespace kestro::net
