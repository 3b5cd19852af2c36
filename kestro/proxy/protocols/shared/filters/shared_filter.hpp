#pragma once

// Filters that work on the context alone, so that every protocol's chain can run them: they never
// look at a message.

#include <boost/asio/awaitable.hpp>

#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy::protocols::shared::filters {

class SharedFilter {
 public:
  virtual ~SharedFilter() = default;
  virtual boost::asio::awaitable<void> process(BaseContext& context) = 0;
};

}  // namespace kestro::proxy::protocols::shared::filters
