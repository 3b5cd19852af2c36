#include "kestro/proxy/protocols/http/filters/server_workload_addr_settr.hpp"

#include "kestro/core/log.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::http::filters::server_workload_addr_settr";

}  // namespace

ServerWorkloadAddrSettr& ServerWorkloadAddrSettr::shared_instance() {
  static ServerWorkloadAddrSettr instance;
  return instance;
}

void ServerWorkloadAddrSettr::run_at_once(shared::BaseContext& context, WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "ServerWorkloadAddrSettr filter start.");
  if (!message.response) return;
  context.server_workload_addr = addresses_->get_server_workload_addr(*message.response);
  KESTRO_DEBUG(kTarget, "ServerWorkloadAddrSettr filter end.");
}

}  // namespace kestro::proxy::protocols::http::filters
