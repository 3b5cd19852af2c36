#include "kestro/proxy/protocols/shared/application_protocol.hpp"

#include <array>
#include <utility>

namespace kestro::proxy::protocols::shared {

std::string_view application_protocol_text(ApplicationProtocol protocol) {
  switch (protocol) {
    case ApplicationProtocol::Unspecified:
      return "unspecified";
    case ApplicationProtocol::Postgres:
      return "postgres";
    case ApplicationProtocol::Redshift:
      return "redshift";
    case ApplicationProtocol::MySQL:
      return "mysql";
    case ApplicationProtocol::HTTP:
      return "http";
    case ApplicationProtocol::Redis:
      return "redis";
    case ApplicationProtocol::Snowflake:
      return "snowflake";
  }
  return "unspecified";
}

ApplicationProtocol application_protocol_from_name(std::optional<std::string_view> name) {
  static constexpr std::array<std::pair<std::string_view, ApplicationProtocol>, 8> kNames{{
      {"HTTP", ApplicationProtocol::HTTP},
      {"MySQL", ApplicationProtocol::MySQL},
      {"Redis", ApplicationProtocol::Redis},
      {"Postgres", ApplicationProtocol::Postgres},
      {"PostgreSQL", ApplicationProtocol::Postgres},
      {"Redshift", ApplicationProtocol::Redshift},
      {"Amazon Redshift", ApplicationProtocol::Redshift},
      {"Snowflake", ApplicationProtocol::Snowflake},
  }};
  if (!name) return ApplicationProtocol::Unspecified;
  for (const auto& [known, protocol] : kNames) {
    if (*name == known) return protocol;
  }
  return ApplicationProtocol::Unspecified;
}

}  // namespace kestro::proxy::protocols::shared
