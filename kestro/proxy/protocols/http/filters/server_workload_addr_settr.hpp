#pragma once

// Records in the context the server workload's address that the response came from, for the
// response's access event.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/filter_chain.hpp"
#include "kestro/proxy/protocols/http/filters/get_server_workload_addr.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no per-request state: one object serves every chain (shared_instance()).
class ServerWorkloadAddrSettr final : public ImmediateFilter {
 public:
  // `addresses` must outlive the filter.
  explicit ServerWorkloadAddrSettr(
      const GetServerWorkloadAddr& addresses = ResponseServerWorkloadAddr::instance())
      : addresses_(&addresses) {}

  // The filter over ResponseServerWorkloadAddr.
  static ServerWorkloadAddrSettr& shared_instance();

 private:
  void run_at_once(shared::BaseContext& context, WorkloadMessage& message) override;
  const GetServerWorkloadAddr* addresses_;
};

}  // namespace kestro::proxy::protocols::http::filters
