#include "kestro/proxy/protocols/http/filters/explicit_steering_metrics_handler.hpp"

#include <gtest/gtest.h>

#include "kestro/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/log_capture.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using controlplane::ProxyMetrics;
using controlplane::SteeringLabels;
using core::log::Level;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::http::filters::explicit_steering_metrics_handler";

CapturedRecord debug(std::string_view message) {
  return {Level::Debug, std::string(kTarget), std::string(message)};
}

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
    std::vector<CapturedRecord> logs;
  };
  const auto start = debug("ExplicitSteeringMetricsHandler filter start.");
  const auto end = debug("ExplicitSteeringMetricsHandler filter end.");
  const std::vector<Case> cases = {
      {"transparent",
       shared::SteeringMode::Transparent,
       true,
       1,
       std::nullopt,
       {start, debug("Skipping filter, because the traffic came via the transparent proxy port.")}},
      {"explicit without a directive",
       shared::SteeringMode::Explicit,
       false,
       1,
       SteeringLabels{"http", std::nullopt, std::nullopt, std::nullopt},
       {start, end}},
      {"explicit with a directive",
       shared::SteeringMode::Explicit,
       true,
       1,
       SteeringLabels{"http", "rs", "cw", "sw"},
       {start, end}},
      // The chain of one request runs the instance once; a second run counts nothing more.
      {"the same instance twice",
       shared::SteeringMode::Explicit,
       true,
       2,
       SteeringLabels{"http", "rs", "cw", "sw"},
       {start, end, start}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metrics = ProxyMetrics::make();
    ExplicitSteeringMetricsHandler filter(metrics);
    shared::BaseContext context;
    context.steering_mode = c.mode;
    context.application_protocol = shared::ApplicationProtocol::HTTP;
    if (c.with_directive) context.directive = directive;
    // The engine may have answered already: the filter reads the context alone.
    WorkloadMessage message;
    respond_with_status(400, "", context, message);
    const LogCapture logs;

    for (int i = 0; i < c.runs; ++i) testing::run_filter(filter, context, message);

    EXPECT_EQ(logs.records_for(kTarget), c.logs);
    EXPECT_EQ(metrics.explicit_steering().size(), c.counted ? 1u : 0u);
    if (c.counted) {
      EXPECT_EQ(metrics.explicit_steering().value(*c.counted), 1);
    }
    EXPECT_EQ(filter.recorded(), c.counted.has_value());
  }
}

TEST(ExplicitSteeringMetricsHandler, AFreshInstancePerChainCountsEachRequest) {
  const auto metrics = ProxyMetrics::make();
  for (int request = 0; request < 3; ++request) {
    ExplicitSteeringMetricsHandler filter(metrics);
    shared::BaseContext context;
    WorkloadMessage message;
    testing::run_filter(filter, context, message);
  }
  EXPECT_EQ(metrics.explicit_steering().value(SteeringLabels{}), 3);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
