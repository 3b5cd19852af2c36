#pragma once

// What tests do with a request's context that the engine itself never does: the debug texts of
// its small values, and a directive changed in place.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "kestro/proxy/protocols/shared/base_context.hpp"

namespace kestro::proxy::protocols::shared {

// "Explicit" or "Transparent".
inline std::string_view steering_mode_text(SteeringMode mode) {
  return mode == SteeringMode::Transparent ? "Transparent" : "Explicit";
}

// "ConnectionTimeout { secs: 15 }".
inline std::string debug_string(const ConnectionTimeout& timeout) {
  return fmt::format("ConnectionTimeout {{ secs: {} }}", timeout.secs);
}

// A directive of `directive`'s own to change, copied from the shared one if there is one. It has
// no plan: its requests run every step.
inline SharedDirective::Directive& mutable_directive(SharedDirective& shared) {
  using Directive = SharedDirective::Directive;
  auto own = shared ? std::make_shared<Directive>(*shared) : std::make_shared<Directive>();
  Directive& value = *own;
  shared = std::shared_ptr<const Directive>(std::move(own));
  return value;
}

}  // namespace kestro::proxy::protocols::shared
