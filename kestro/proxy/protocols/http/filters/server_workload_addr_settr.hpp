#pragma once

// Records in the context the server workload's address that the response came from, for the
// response's access event.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/filter_chain.hpp"
#include "kestro/proxy/protocols/http/filters/get_server_workload_addr.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no per-request state: one object serves every chain (shared_instance()).
class ServerWorkloadAddrSettr final : public Filter {
 public:
  // `addresses` must outlive the filter.
  explicit ServerWorkloadAddrSettr(
      const GetServerWorkloadAddr& addresses = ResponseServerWorkloadAddr::instance())
      : addresses_(&addresses) {}

  // The filter over ResponseServerWorkloadAddr.
  static ServerWorkloadAddrSettr& shared_instance();

  boost::asio::awaitable<void> process(shared::BaseContext& context,
                                       WorkloadMessage& message) override;
  bool process_at_once(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  // The whole of the filter's work: it never waits.
  void run_at_once(shared::BaseContext& context, WorkloadMessage& message);
  const GetServerWorkloadAddr* addresses_;
};

}  // namespace kestro::proxy::protocols::http::filters
