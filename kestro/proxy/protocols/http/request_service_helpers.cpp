#include "kestro/proxy/protocols/http/request_service_helpers.hpp"

#include <optional>
#include <string_view>

#include "kestro/proxy/protocols/shared/redaction.hpp"

namespace kestro::proxy::protocols::http {
namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

// The value of the first entry called `name`; the context keeps names in lower case.
std::optional<std::string_view> first_header(const shared::HeaderList& headers,
                                             std::string_view name) {
  for (const auto& [entry_name, value] : headers) {
    if (entry_name == name) return value;
  }
  return std::nullopt;
}

}  // namespace

core::Result<HostHeaderTarget> target_from_host_header(shared::BaseContext& context) {
  const auto host = first_header(context.request_headers, "host");
  if (!host) return core::fail("Missing host Header!");
  const auto& split = context.target.host_of(*host);
  if (!split) return core::unexpected(split.error());
  if (split->port) return HostHeaderTarget{split->host, *split->port};
  const auto forwarded_proto = first_header(context.request_headers, "x-forwarded-proto");
  const std::uint16_t port = forwarded_proto == "https" ? kHttpsPort : kHttpPort;
  return HostHeaderTarget{split->host, port};
}

}  // namespace kestro::proxy::protocols::http
