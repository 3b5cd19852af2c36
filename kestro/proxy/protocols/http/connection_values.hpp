#pragma once
// What a served connection is given and what it passes to every one of its requests: the
// start-up's long-lived services and the connection's own values.
#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kestro/core/clock.hpp"
#include "kestro/directive/directive.hpp"
#include "kestro/directive/directive_request.hpp"
#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/shared/application_protocol.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::controlplane {
class ControlPlaneClient;
}  // namespace kestro::controlplane

namespace kestro::proxy::protocols::http {

class ConnectMethodHandling;

// The long-lived services that the start-up lends to every connection.
struct ConnectionServices {
  // Without a control-plane client no directive can be asked for: requests then go on without
  // one, as a start-up that runs without a control plane serves them.
  std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client;
  // The directive cache; none means the process-wide one of the current configuration.
  cache::DirectiveCacheHandle directive_cache;
  // The listener's application protocol; copied into every request's context.
  std::optional<shared::ApplicationProtocol> application_protocol;
  // Where the access events go; none means the process-wide event queue.
  std::shared_ptr<event_sending::EventQueuing> event_queue;
  // What answers a plain connection's CONNECT requests; none means ConnectMethodHandler.
  std::shared_ptr<const ConnectMethodHandling> connect_method_handling;
};

// A connection's ID, the text of a v4 UUID, held in the connection's record rather than in a
// block of its own. Longer text than kCapacity does not fit and throws std::length_error.
class ConnectionId {
 public:
  static constexpr std::size_t kCapacity = 39;

  ConnectionId() = default;
  ConnectionId(std::string_view text) { assign(text); }
  ConnectionId(const char* text) { assign(text); }
  ConnectionId(const std::string& text) { assign(text); }

  std::string_view view() const { return std::string_view(text_.data(), size_); }
  operator std::string_view() const { return view(); }
  bool empty() const { return size_ == 0; }
  friend bool operator==(const ConnectionId& a, const ConnectionId& b) {
    return a.view() == b.view();
  }

 private:
  void assign(std::string_view text) {
    if (text.size() > kCapacity) throw std::length_error("connection ID too long");
    std::copy(text.begin(), text.end(), text_.begin());
    size_ = static_cast<std::uint8_t>(text.size());
  }

  std::array<char, kCapacity> text_{};
  std::uint8_t size_ = 0;
};

// What only a tunnel's decrypted connection has: its requested host and port, directive request
// and directive. Shared and read-only: each request reads them where they are.
struct TunnelValues {
  std::string server_workload_host;
  std::uint16_t port = 0;
  std::shared_ptr<const directive::DirectiveRequest> directive_request;
  std::shared_ptr<const directive::AgentProxyDirective> directive;
};

// What one connection passes to every one of its requests.
struct ConnectionValues {
  const ConnectionServices* services = nullptr;
  boost::asio::ip::tcp::endpoint client_socket_addr;
  std::uint16_t proxy_port = 0;
  // The same for every request of the connection.
  ConnectionId connection_id;
  // None on a plain connection; out of line, so that a plain connection's record stays small.
  std::shared_ptr<const TunnelValues> tunnel;
  shared::SteeringMode steering_mode = shared::SteeringMode::Explicit;
  // The clock of the connection's time-outs, which a tunnel it opens keeps; the serving sets it.
  std::shared_ptr<core::Clock> clock;
  // Its slot in its worker's table of event texts kept ready (none yet: kNoReadySlot); a cache,
  // so kept by a const record.
  static constexpr std::uint16_t kNoReadySlot = 0xffff;
  mutable std::uint16_t ready_texts_slot = kNoReadySlot;
};

}  // namespace kestro::proxy::protocols::http
