#pragma once

// What a directive asks of the request steps, worked out once when the directive is made (stored
// in the cache, taken by a tunnel, fetched without a cache) instead of on every request: which of
// the steps that act only for some directives act for this one. The plan is made with the
// directive, shared with it, read-only, and freed with it.

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/core/result.hpp"
#include "kestro/directive/directive.hpp"

namespace kestro::proxy::cache {

// The request steps that act only for some directives, as bits of a plan.
enum class PlannedStep : std::uint8_t {
  // Not a planned step: one that acts for every request.
  kAlways = 0,
  kDataCollection = 1U << 0U,
  kCuspFunctions = 1U << 1U,
  kHeaderInjection = 1U << 2U,
  kQueryInjection = 1U << 3U,
  kBodyInjection = 1U << 4U,
  kSigning = 1U << 5U,
};

struct DirectivePlan {
  using Names = boost::container::small_vector<std::string_view, 4>;

  // The PlannedStep bits of the steps that act for the directive.
  std::uint8_t steps = 0;
  // What the steps read from the directive's HTTP inject filters, read once (views into the
  // directive, which lives as long as its plan): the credential names that the header,
  // query-parameter and body filters refer to, in the order written (credential resolution asks
  // for these), and each header filter's field name as the header injection takes it.
  Names header_credential_names;
  Names query_credential_names;
  Names body_credential_names;
  std::vector<core::Result<std::string>> header_field_names;

  // Whether `step` acts for the directive; an always-acting step always does.
  bool runs(PlannedStep step) const {
    return step == PlannedStep::kAlways || (steps & static_cast<std::uint8_t>(step)) != 0;
  }
};

// The plan of `directive`, as each step would find it: data collection when it has a collect
// list (an empty one too: its body is still read), cusp functions when it names at least one, the
// three injections when its HTTP inject filters (the http and snowflake kinds) have filters of
// theirs, signing when those filters carry a signature.
DirectivePlan plan_directive(const directive::AgentProxyDirective& directive);

// `directive`, shared and read-only, with its plan beside it in the same lifetime.
std::shared_ptr<const directive::AgentProxyDirective> make_planned_directive(
    directive::AgentProxyDirective directive);

// The plan made with `directive` by make_planned_directive; null for a directive made otherwise,
// whose requests then run every step.
const DirectivePlan* plan_of(
    const std::shared_ptr<const directive::AgentProxyDirective>& directive);

}  // namespace kestro::proxy::cache
