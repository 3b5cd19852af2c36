#include "kestro/testing/proxy/protocols/http/chain_run.hpp"

#include <utility>

namespace kestro::proxy::protocols::http::testing_support {

boost::asio::awaitable<void> run_chain(const FilterChain& chain, shared::BaseContext& context,
                                       WorkloadMessage& message) {
  ChainRun run(chain, context, message);
  for (auto work = run.next(); work.valid(); work = run.next()) co_await std::move(work);
}

}  // namespace kestro::proxy::protocols::http::testing_support
