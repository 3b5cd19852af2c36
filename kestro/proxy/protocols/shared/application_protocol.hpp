#pragma once

// The application protocol of a server workload, as directives name it and as metric and event
// labels write it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro::proxy::protocols::shared {

enum class ApplicationProtocol : std::uint8_t {
  Unspecified = 0,
  Postgres = 1,
  Redshift = 2,
  MySQL = 3,
  HTTP = 4,
  Redis = 5,
  Snowflake = 6,
};

// The label text: "unspecified", "postgres", "redshift", "mysql", "http", "redis", "snowflake".
std::string_view application_protocol_text(ApplicationProtocol protocol);

// The protocol a directive's "applicationProtocol" names. Only the exact, case-sensitive names a
// directive uses are recognised; an absent or unknown name is Unspecified.
ApplicationProtocol application_protocol_from_name(std::optional<std::string_view> name);

}  // namespace kestro::proxy::protocols::shared
