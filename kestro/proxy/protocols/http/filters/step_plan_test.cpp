// The directive's plan against the steps it plans: for every directive kind, a step that the plan
// leaves out does nothing when it is called all the same but write DEBUG lines, so that a chain
// may leave it out; a step that the plan names does act.
#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestro/proxy/cache/directive_plan.hpp"
#include "kestro/proxy/protocols/http/filters/body_injector.hpp"
#include "kestro/proxy/protocols/http/filters/cusp_function_executor.hpp"
#include "kestro/proxy/protocols/http/filters/headers_injector.hpp"
#include "kestro/proxy/protocols/http/filters/http_data_collector.hpp"
#include "kestro/proxy/protocols/http/filters/query_parameters_injector.hpp"
#include "kestro/proxy/protocols/http/filters/signatory.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/proxy/protocols/http/filters/injector_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using cache::PlannedStep;

// What a step may change: the request and the context's record of the request's outcome.
struct Observed {
  std::string head;
  std::string body;
  std::vector<std::uint8_t> injection_results;
  std::optional<std::string> error;
  controlplane::EventResult event_result;
  directive::EventSeverity severity;
  bool collected;

  friend bool operator==(const Observed&, const Observed&) = default;
};

Observed observe(const shared::BaseContext& context, const WorkloadMessage& message) {
  const auto& request_head = message.request->head;
  std::string head(request_head.wire_size(), '\0');
  request_head.put_wire(head.data());
  return {std::move(head),
          std::string(message.request->body.bytes()),
          context.credential_injection_results,
          context.error_message,
          context.event_result,
          context.event_severity,
          context.collected_http_data != nullptr};
}

class StepPlan : public testing::InjectorTest {};

TEST_F(StepPlan, AStepThePlanLeavesOutOnlyWritesDebugLines) {
  answer_credentials({{"K", "v"}});
  CuspFunctionExecutor cusp(cache_, credential_services());
  HeadersInjector headers(cache_, credential_services());
  QueryParametersInjector query(cache_, credential_services());
  BodyInjector body(cache_, credential_services());
  Signatory signatory(cache_, clock_, credential_services());
  const std::vector<std::pair<PlannedStep, Filter*>> steps = {
      {PlannedStep::kDataCollection, &HttpDataCollector::shared_instance()},
      {PlannedStep::kCuspFunctions, &cusp},
      {PlannedStep::kHeaderInjection, &headers},
      {PlannedStep::kQueryInjection, &query},
      {PlannedStep::kBodyInjection, &body},
      {PlannedStep::kSigning, &signatory},
  };

  const auto header = testing::json::array({{{"X-Key", "$K"}, {"action", "replace"}}});
  const auto query_filter = testing::json::array({{{"key", "$K"}, {"action", "replace"}}});
  const auto body_filter =
      testing::json::array({{{"path", "password"}, {"value", "$K"}, {"action", "replace"}}});
  struct Case {
    std::string name;
    // Null: no directive.
    std::function<std::optional<directive::AgentProxyDirective>()> make;
  };
  const std::vector<Case> cases = {
      {"no directive", [] { return std::nullopt; }},
      {"no filters",
       [] {
         return testing::directive_with_inject(testing::http_inject(testing::json::object()));
       }},
      {"headers",
       [&] {
         return testing::directive_with_inject(testing::http_inject({{"headers", header}}));
       }},
      {"query parameters",
       [&] {
         return testing::directive_with_inject(
             testing::http_inject({{"queryParameters", query_filter}}));
       }},
      {"body",
       [&] {
         return testing::directive_with_inject(testing::http_inject({{"body", body_filter}}));
       }},
      {"a collect list",
       [] {
         auto directive =
             testing::directive_with_inject(testing::http_inject(testing::json::object()));
         directive.server_workload.collect = std::vector<directive::CollectRequest>{};
         return directive;
       }},
  };
  for (const auto& c : cases) {
    const auto made = c.make();
    const cache::DirectivePlan plan = made ? cache::plan_directive(*made) : cache::DirectivePlan{};
    for (const auto& [planned, step] : steps) {
      SCOPED_TRACE(c.name + ", step " + std::to_string(static_cast<int>(planned)));
      shared::BaseContext context = context_with(made.value_or(directive::AgentProxyDirective{}));
      if (!made) context.directive.reset();
      ASSERT_EQ(context.directive.plan() != nullptr, made.has_value());
      WorkloadMessage message = json_login_post();
      const Observed before = observe(context, message);
      const kestro::testing::LogCapture logs;
      testing::run_filter(*step, context, message);
      const Observed after = observe(context, message);
      if (plan.runs(planned)) {
        // Each of these acts on the request or records that it did.
        EXPECT_NE(after, before);
        continue;
      }
      EXPECT_EQ(after, before);
      for (const auto& record : logs.records()) {
        EXPECT_EQ(record.level, core::log::Level::Debug) << record.message;
      }
    }
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
