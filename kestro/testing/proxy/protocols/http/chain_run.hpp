#pragma once

// A request run through a step chain that a test built, as the request service runs it, so that
// the test can read the context and the message afterwards.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/http/workload_message.hpp"
#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy::protocols::http::testing_support {

// Runs `chain` for the request in `message` to its end: one ChainRun, each work it hands back
// awaited in turn from this coroutine, as a served request awaits it.
boost::asio::awaitable<void> run_chain(const FilterChain& chain, shared::BaseContext& context,
                                       WorkloadMessage& message);

}  // namespace kestro::proxy::protocols::http::testing_support
