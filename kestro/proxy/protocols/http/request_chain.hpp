#pragma once
// The assembly of a connection's step chain: which steps exist by the connection's services and
// values, in their order, and the chains that connections of one shape share.
#include <memory>
#include <optional>

#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/http/connection_values.hpp"
#include "kestro/proxy/protocols/http/filter_chain.hpp"
#include "kestro/proxy/protocols/shared/application_protocol.hpp"

namespace kestro::proxy::protocols::http {

// What a connection's chain is made from: `build` gives the chain's shape, the steps that exist by
// these values in their order.
struct FilterChainBuilder {
  std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client;
  std::optional<shared::ApplicationProtocol> application_protocol;
  cache::DirectiveCacheHandle directive_cache;
  // None: the process-wide event queue.
  std::shared_ptr<event_sending::EventQueuing> event_queue;
  // The connection is a decrypted tunnel.
  bool tunnelled = false;

  // The connection's values.
  static FilterChainBuilder from_connection(const ConnectionValues& values);
  FilterChain build() const;
};

// The chain of the connection of `values`: one that every connection of its shape shares, or one
// of its own, made into `own_chain`, for a connection with services of its own (a cache, a queue).
const FilterChain& connection_chain(const ConnectionValues& values,
                                    std::unique_ptr<FilterChain>& own_chain);

}  // namespace kestro::proxy::protocols::http
