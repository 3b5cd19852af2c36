#include "kestro/proxy/protocols/http/filters/explicit_steering_metrics_handler.hpp"

#include <gtest/gtest.h>

#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using controlplane::ProxyMetrics;
using controlplane::SteeringLabels;
TEST(ExplicitSteeringMetricsHandler, CountsAnExplicitRequestOnceAndSkipsTransparentTraffic) {
  directive::AgentProxyDirective directive;
  directive.resource_set_id = "rs";
  directive.client_workload = directive::ClientWorkload{"cw", "client", false};
  directive.server_workload.id = "sw";
  struct Case {
    const char* name;
    shared::SteeringMode mode;
    bool with_directive;
    int runs;
    std::optional<SteeringLabels> counted;
  };
  const std::vector<Case> cases = {
      {"transparent", shared::SteeringMode::Transparent, true, 1, std::nullopt},
      {"explicit without a directive", shared::SteeringMode::Explicit, false, 1,
       SteeringLabels{"http", std::nullopt, std::nullopt, std::nullopt}},
      {"explicit with a directive", shared::SteeringMode::Explicit, true, 1,
       SteeringLabels{"http", "rs", "cw", "sw"}},
      // A request is counted once, however often the step meets its context.
      {"the same instance twice", shared::SteeringMode::Explicit, true, 2,
       SteeringLabels{"http", "rs", "cw", "sw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metrics = ProxyMetrics::make();
    ExplicitSteeringMetricsHandler step(metrics);
    shared::BaseContext context;
    context.steering_mode = c.mode;
    context.application_protocol = shared::ApplicationProtocol::HTTP;
    if (c.with_directive) context.directive = directive;
    // The engine may have answered already: the step reads the context alone.
    WorkloadMessage message;
    respond_with_status(400, "", context, message);

    for (int i = 0; i < c.runs; ++i) testing::run_filter(step, context, message);

    EXPECT_EQ(metrics.explicit_steering().size(), c.counted ? 1u : 0u);
    if (c.counted) {
      EXPECT_EQ(metrics.explicit_steering().value(*c.counted), 1);
    }
    EXPECT_EQ(context.explicit_steering_counted, c.counted.has_value());
  }
}

TEST(ExplicitSteeringMetricsHandler, OneStepCountsEachRequest) {
  const auto metrics = ProxyMetrics::make();
  ExplicitSteeringMetricsHandler step(metrics);
  for (int request = 0; request < 3; ++request) {
    shared::BaseContext context;
    WorkloadMessage message;
    testing::run_filter(step, context, message);
  }
  EXPECT_EQ(metrics.explicit_steering().value(SteeringLabels{}), 3);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
