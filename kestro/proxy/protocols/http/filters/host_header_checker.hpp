#pragma once

// Answers a request without a Host header with 400: the destination and the directive are both
// found from that header.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/filter_chain.hpp"

namespace kestro::proxy::protocols::http::filters {

// Holds no state: one object serves every chain (shared_instance()).
class HostHeaderChecker final : public Filter {
 public:
  static HostHeaderChecker& shared_instance();

  boost::asio::awaitable<void> process(shared::BaseContext& context,
                                       WorkloadMessage& message) override;
  bool process_at_once(shared::BaseContext& context, WorkloadMessage& message) override;

 private:
  // The whole of the filter's work: it never waits.
  void run_at_once(shared::BaseContext& context, WorkloadMessage& message);
};

}  // namespace kestro::proxy::protocols::http::filters
