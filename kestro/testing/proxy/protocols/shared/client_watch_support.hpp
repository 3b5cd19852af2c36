#pragma once

// Test support: the client watch of a context that has no client connection behind it. The
// serving lends every request's context its connection's watch; a context a test builds for a
// forwarding of its own takes this one, which has no socket to look at and so never finds the
// client gone.

#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy::protocols::shared::testing {

class NoClientWatch final : public ClientWatch {
 public:
  void watch() override {}
  void unwatch() override {}
};

// One watch that every such context can share: it keeps no state.
inline ClientWatch* no_client_watch() {
  static NoClientWatch watch;
  return &watch;
}

}  // namespace kestro::proxy::protocols::shared::testing
