#pragma once

// Records, for the response's access event, the address of the server workload whose connection
// carried the response: the second response step, which the chain's driver runs in place as the
// request steps hand over, so that it costs no call through a step table. A response the engine
// made itself carries no address, and the context then names none.

#include <boost/asio/ip/tcp.hpp>
#include <concepts>
#include <optional>
#include <string_view>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/workload_message.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy::protocols::http::filters {

// A response that tells over which connection it was received: get_server_workload_addr(response)
// gives the remote address of that connection, none for a response the engine made. Met at
// compile time, so the engine's responses are read without a virtual call.
template <class Response>
concept GetServerWorkloadAddr = requires(const Response& response) {
  {
    get_server_workload_addr(response)
    } -> std::convertible_to<std::optional<boost::asio::ip::tcp::endpoint>>;
};

}  // namespace kestro::proxy::protocols::http::filters

namespace kestro::proxy::protocols::http {

// The address the HTTP client recorded on the response; found by argument-dependent lookup.
inline const std::optional<boost::asio::ip::tcp::endpoint>& get_server_workload_addr(
    const HttpResponse& response) {
  return response.remote_addr;
}

}  // namespace kestro::proxy::protocols::http

namespace kestro::proxy::protocols::http::filters {

static_assert(GetServerWorkloadAddr<HttpResponse>);

struct ServerWorkloadAddrSettr {
  static constexpr std::string_view kLogTarget =
      "kestro_proxy::protocols::http::filters::server_workload_addr_settr";

  // Sets `context.server_workload_addr` from `response`; with no response it stops after its
  // start line.
  template <GetServerWorkloadAddr Response>
  static void process(shared::BaseContext& context, const std::optional<Response>& response) {
    KESTRO_DEBUG(kLogTarget, "ServerWorkloadAddrSettr filter start.");
    if (!response) return;
    context.server_workload_addr = get_server_workload_addr(*response);
    KESTRO_DEBUG(kLogTarget, "ServerWorkloadAddrSettr filter end.");
  }
};

}  // namespace kestro::proxy::protocols::http::filters
