#include "kestro/proxy/protocols/errors.hpp"

#include <utility>

#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/shared/application_protocol.hpp"
#include "kestro/proxy/protocols/shared/events.hpp"

namespace kestro::proxy::protocols {

namespace {
constexpr std::string_view kTarget = "kestro_proxy::protocols::errors";
}  // namespace

shared::BaseContext new_error_context(const boost::asio::ip::tcp::endpoint& client_socket_addr,
                                      std::uint16_t proxy_port, std::string host,
                                      const directive::AgentProxyDirective& directive,
                                      controlplane::EventResult result, std::string message) {
  shared::BaseContext context;
  context.connection_id = core::uuid_v4();
  context.server_workload_host = std::move(host);
  context.error_message = std::move(message);
  context.client_socket_addr = client_socket_addr;
  context.connection_timeout = shared::ConnectionTimeout{15};
  context.proxy_port = proxy_port;
  context.event_result = result;
  context.event_severity = directive::EventSeverity::kError;
  const auto& endpoint = directive.server_workload.service_endpoint;
  context.application_protocol = shared::application_protocol_from_name(
      endpoint && endpoint->application_protocol
          ? std::optional<std::string_view>(*endpoint->application_protocol)
          : std::nullopt);
  context.apply_directive(directive);
  return context;
}

boost::asio::awaitable<void> log_error_event(const shared::BaseContext& context,
                                             event_sending::EventQueuing& queue) {
  static const shared::EventSources sources;
  shared::EventWriter::Parts parts;
  parts.severity = context.event_severity;
  auto text = shared::EventWriter::text(context, parts, sources);
  if (!text) {
    KESTRO_ERROR(kTarget, "No access event for a failure: {}", text.error().message());
    co_return;
  }
  KESTRO_INFO(kTarget, "Event to log: {}", *text);
  co_await queue.queue_event(std::move(*text));
}

}  // namespace kestro::proxy::protocols
