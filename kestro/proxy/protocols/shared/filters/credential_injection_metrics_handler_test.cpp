#include "kestro/proxy/protocols/shared/filters/credential_injection_metrics_handler.hpp"

#include <gtest/gtest.h>

#include "kestro/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/proxy/protocols/http/filters/http_credential_injection_metrics.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::shared::filters {
namespace {

using controlplane::CredentialInjectionLabels;
using controlplane::ProxyMetrics;
using core::log::Level;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::shared::filters::credential_injection_metrics_handler";

CapturedRecord debug(std::string_view message) {
  return {Level::Debug, std::string(kTarget), std::string(message)};
}

TEST(CredentialInjectionMetrics, CountsTheOutcomeOnceFromTheInjectionResults) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> results;
    std::optional<ApplicationProtocol> protocol;
    std::optional<CredentialInjectionLabels> counted;
    std::vector<CapturedRecord> logs;
  };
  const auto start = debug("CredentialInjectionMetrics filter start.");
  const auto end = debug("CredentialInjectionMetrics filter end.");
  const std::vector<Case> cases = {
      {"all succeeded",
       {kInjectionSucceeded, kInjectionSucceeded},
       ApplicationProtocol::HTTP,
       CredentialInjectionLabels{"http", "success"},
       {start, end}},
      {"one failed",
       {kInjectionSucceeded, kInjectionFailed, kInjectionSucceeded},
       ApplicationProtocol::Snowflake,
       CredentialInjectionLabels{"snowflake", "failure"},
       {start, end}},
      {"no protocol",
       {kInjectionFailed},
       std::nullopt,
       CredentialInjectionLabels{std::nullopt, "failure"},
       {start, end}},
      {"nothing attempted", {}, ApplicationProtocol::HTTP, std::nullopt, {start}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto metrics = ProxyMetrics::make();
    BaseContext context;
    context.credential_injection_results = c.results;
    context.application_protocol = c.protocol;
    const LogCapture logs;

    kestro::testing::run(CredentialInjectionMetrics(metrics).process(context));

    EXPECT_EQ(logs.records_for(kTarget), c.logs);
    EXPECT_EQ(metrics.credential_injection().size(), c.counted ? 1u : 0u);
    if (c.counted) {
      EXPECT_EQ(metrics.credential_injection().value(*c.counted), 1);
    }
  }
}

TEST(CredentialInjectionMetrics, RunsInTheHttpChainOneCountPerRequest) {
  const auto metrics = ProxyMetrics::make();
  http::filters::HttpCredentialInjectionMetrics filter(metrics);
  for (const bool failed : {false, true, false}) {
    BaseContext context;
    context.application_protocol = ApplicationProtocol::HTTP;
    for (int attempt = 0; attempt < 3; ++attempt)
      context.push_injection_result(kInjectionSucceeded);
    if (failed) context.push_injection_result(kInjectionFailed);
    http::WorkloadMessage message;
    http::filters::testing::run_filter(filter, context, message);
  }
  EXPECT_EQ(metrics.credential_injection().value({"http", "success"}), 2);
  EXPECT_EQ(metrics.credential_injection().value({"http", "failure"}), 1);
  EXPECT_EQ(metrics.credential_injection().size(), 2u);
}

}  // namespace
}  // namespace kestro::proxy::protocols::shared::filters
