#pragma once
// The filter chain of one HTTP request: the filters, the context they share, and the driver that
// runs them in order; and the engine's own answer to the client workload.
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kestro/proxy/protocols/http/workload_message.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy {

// A request or response filter. It reports failure only through the context or by answering
// the client workload; it never stops the chain.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual boost::asio::awaitable<void> process(protocols::shared::BaseContext& context,
                                               protocols::http::WorkloadMessage& message) = 0;
  // Does what process() would when that needs no wait, and answers true; answers false, having
  // changed nothing, when it may have to wait, and the chain awaits process() instead. Most
  // filters never wait: run as plain calls, they cost the request no coroutine frame.
  virtual bool process_at_once(protocols::shared::BaseContext& /*context*/,
                               protocols::http::WorkloadMessage& /*message*/) {
    return false;
  }
};

// A filter that never waits: its work is one plain call, whether the chain runs it at once or a
// caller awaits process().
class ImmediateFilter : public Filter {
 public:
  boost::asio::awaitable<void> process(protocols::shared::BaseContext& context,
                                       protocols::http::WorkloadMessage& message) final;
  bool process_at_once(protocols::shared::BaseContext& context,
                       protocols::http::WorkloadMessage& message) final {
    run_at_once(context, message);
    return true;
  }

 protected:
  virtual void run_at_once(protocols::shared::BaseContext& context,
                           protocols::http::WorkloadMessage& message) = 0;
};

// One request's chain. Filters without state are shared by every chain; those with per-request
// state live in `owned`.
struct FilterChain {
  protocols::shared::BaseContext context;
  boost::container::small_vector<Filter*, 18> request_filters;
  boost::container::small_vector<Filter*, 6> response_filters;
  boost::container::small_vector<std::unique_ptr<Filter>, 4> owned;
};

// Runs every request filter in order, whatever the earlier ones did, then logs the chain's time
// at DEBUG ("Processed request in: 1.5ms").
boost::asio::awaitable<void> run_request_filters(FilterChain& chain,
                                                 protocols::http::WorkloadMessage& message);
// The same over the response filters ("Processed response in: …").
boost::asio::awaitable<void> run_response_filters(FilterChain& chain,
                                                  protocols::http::WorkloadMessage& message);

// The engine answers the client workload itself: `status` with no headers of its own and `body`
// as its whole body. The request leaves the message; an earlier response is replaced.
void respond_with_status(std::uint16_t status, std::string body,
                         protocols::shared::BaseContext& context,
                         protocols::http::WorkloadMessage& message);

// `duration` as a decimal number in the largest of s, ms, µs and ns whose whole part is at least
// 1 (ns below 1 µs, so 0 is "0ns"), with every significant fractional digit and no more:
// "1.5ms", "820µs", "2.25s", "61s". Exact: computed from whole nanoseconds. A negative duration,
// which a monotonic clock does not give, is written as its magnitude with a leading "-".
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace kestro::proxy
