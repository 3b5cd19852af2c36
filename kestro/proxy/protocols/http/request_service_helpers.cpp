#include "kestro/proxy/protocols/http/request_service_helpers.hpp"

#include <optional>
#include <string_view>

#include "kestro/proxy/protocols/shared/redaction.hpp"

namespace kestro::proxy::protocols::http {
namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

}  // namespace

core::Result<HostHeaderTarget> target_from_host_header(shared::BaseContext& context) {
  const auto host = context.request_headers.first("host");
  if (!host) return core::fail("Missing host Header!");
  const auto& split = context.target.host_of(*host);
  if (!split) return core::unexpected(split.error());
  if (split->port) return HostHeaderTarget{split->host, *split->port};
  const auto forwarded_proto = context.request_headers.first("x-forwarded-proto");
  const std::uint16_t port = forwarded_proto == "https" ? kHttpsPort : kHttpPort;
  return HostHeaderTarget{split->host, port};
}

}  // namespace kestro::proxy::protocols::http
