#include "kestro/proxy/cache/directive_plan.hpp"

#include <utility>
#include <variant>

#include "kestro/net/headers.hpp"
#include "kestro/proxy/resolvers/credential_substitution.hpp"

namespace kestro::proxy::cache {
namespace {

using Directive = directive::AgentProxyDirective;

// The directive and its plan in one record, which the directive's shared holder frees.
struct PlannedDirective {
  explicit PlannedDirective(Directive value)
      : directive(std::move(value)), plan(plan_directive(directive)) {}
  const Directive directive;
  const DirectivePlan plan;
};

// The holder's deleter, by which plan_of finds the plan again.
struct PlanOwner {
  const PlannedDirective* planned;
  void operator()(const Directive* /*directive*/) const noexcept { delete planned; }
};

void add(DirectivePlan& plan, PlannedStep step) { plan.steps |= static_cast<std::uint8_t>(step); }

}  // namespace

DirectivePlan plan_directive(const Directive& directive) {
  DirectivePlan plan;
  if (directive.server_workload.collect) add(plan, PlannedStep::kDataCollection);
  if (directive.cusp_functions && !directive.cusp_functions->empty()) {
    add(plan, PlannedStep::kCuspFunctions);
  }
  const auto& filters = directive.server_workload.filters;
  if (!filters) return plan;
  const auto* http =
      std::get_if<types::AgentProxyDirectiveFiltersInjectHTTP>(&filters->inject.record);
  if (http == nullptr) return plan;
  // The steps act for the HTTP kinds alone; credential resolution reads the filters whatever the
  // kind says.
  using Kind = directive::AgentProxyDirectiveFiltersInject::Kind;
  if (filters->inject.kind == Kind::kHttp || filters->inject.kind == Kind::kSnowflake) {
    if (!http->header_filters.empty()) add(plan, PlannedStep::kHeaderInjection);
    if (!http->query_param_filters.empty()) add(plan, PlannedStep::kQueryInjection);
    if (!http->body_filters.empty()) add(plan, PlannedStep::kBodyInjection);
    if (http->signature) add(plan, PlannedStep::kSigning);
  }
  resolvers::append_header_filter_variables(http->header_filters, plan.header_credential_names);
  resolvers::append_query_param_filter_variables(http->query_param_filters,
                                                 plan.query_credential_names);
  resolvers::append_body_filter_variables(http->body_filters, plan.body_credential_names);
  plan.header_field_names.reserve(http->header_filters.size());
  for (const auto& filter : http->header_filters) {
    plan.header_field_names.push_back(net::parse_header_name(filter.field_name));
  }
  return plan;
}

std::shared_ptr<const Directive> make_planned_directive(Directive directive) {
  const auto* planned = new PlannedDirective(std::move(directive));
  // Should the holder's counts not be allocated, the holder frees the record with its deleter.
  return std::shared_ptr<const Directive>(&planned->directive, PlanOwner{planned});
}

const DirectivePlan* plan_of(const std::shared_ptr<const Directive>& directive) {
  const auto* owner = std::get_deleter<PlanOwner>(directive);
  // An aliasing holder shares the record's deleter but may point elsewhere.
  if (owner == nullptr || directive.get() != &owner->planned->directive) return nullptr;
  return &owner->planned->plan;
}

}  // namespace kestro::proxy::cache
