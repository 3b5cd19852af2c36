#include "kestro/proxy/protocols/http/filters/credential_injection_metrics_handler.hpp"

#include <gtest/gtest.h>

#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using controlplane::CredentialInjectionLabels;
using controlplane::ProxyMetrics;
using shared::ApplicationProtocol;
using shared::BaseContext;
using shared::kInjectionFailed;
using shared::kInjectionSucceeded;
TEST(CredentialInjectionMetrics, CountsTheOutcomeOnceFromTheInjectionResults) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> results;
    std::optional<ApplicationProtocol> protocol;
    std::optional<CredentialInjectionLabels> counted;
  };
  const std::vector<Case> cases = {
      {"all succeeded",
       {kInjectionSucceeded, kInjectionSucceeded},
       ApplicationProtocol::HTTP,
       CredentialInjectionLabels{"http", "success"}},
      {"one failed",
       {kInjectionSucceeded, kInjectionFailed, kInjectionSucceeded},
       ApplicationProtocol::Snowflake,
       CredentialInjectionLabels{"snowflake", "failure"}},
      {"no protocol",
       {kInjectionFailed},
       std::nullopt,
       CredentialInjectionLabels{std::nullopt, "failure"}},
      {"nothing attempted", {}, ApplicationProtocol::HTTP, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metrics = ProxyMetrics::make();
    BaseContext context;
    context.credential_injection_results = c.results;
    context.application_protocol = c.protocol;
    CredentialInjectionMetrics step(metrics);
    http::WorkloadMessage message;

    testing::run_filter(step, context, message);

    EXPECT_EQ(metrics.credential_injection().size(), c.counted ? 1u : 0u);
    if (c.counted) {
      EXPECT_EQ(metrics.credential_injection().value(*c.counted), 1);
    }
  }
}

TEST(CredentialInjectionMetrics, OneStepCountsEachRequestOnce) {
  const auto metrics = ProxyMetrics::make();
  CredentialInjectionMetrics step(metrics);
  for (const bool failed : {false, true, false}) {
    BaseContext context;
    context.application_protocol = ApplicationProtocol::HTTP;
    for (int attempt = 0; attempt < 3; ++attempt)
      context.push_injection_result(kInjectionSucceeded);
    if (failed) context.push_injection_result(kInjectionFailed);
    http::WorkloadMessage message;
    testing::run_filter(step, context, message);
  }
  EXPECT_EQ(metrics.credential_injection().value({"http", "success"}), 2);
  EXPECT_EQ(metrics.credential_injection().value({"http", "failure"}), 1);
  EXPECT_EQ(metrics.credential_injection().size(), 2u);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
