#include "kestro/controlplane/proxy_metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace kestro::controlplane {
namespace {

constexpr std::string_view kEngineFamiliesEmpty =
    "# HELP kestro_agent_proxy_credential_injections_total Requests whose credentials the proxy "
    "injected, by outcome (failure when any injection of the request failed).\n"
    "# TYPE kestro_agent_proxy_credential_injections_total counter\n"
    "# HELP kestro_agent_proxy_explicit_steering_requests_total Requests explicitly steered to the "
    "proxy, by application protocol, resource set and workloads.\n"
    "# TYPE kestro_agent_proxy_explicit_steering_requests_total counter\n"
    "# HELP kestro_agent_proxy_port_active_connections Connections currently open per proxy "
    "listener port.\n"
    "# TYPE kestro_agent_proxy_port_active_connections gauge\n";

TEST(ProxyMetrics, EveryHandleOfARecordReachesTheSameFamilies) {
  const auto shared = ProxyMetrics::shared();
  const auto again = ProxyMetrics::shared();
  EXPECT_EQ(shared, again);
  EXPECT_EQ(&shared.explicit_steering(), &again.explicit_steering());

  const auto own = ProxyMetrics::make();
  const auto copy = own;
  EXPECT_FALSE(own == shared);
  copy.proxy_port_active().add(ProxyPortLabels{8000}, 1);
  EXPECT_EQ(own.proxy_port_active().value(ProxyPortLabels{8000}), 1);
  EXPECT_EQ(ProxyMetrics::make().proxy_port_active().size(), 0u);
}

TEST(MetricFamily, CreatesASeriesAtZeroOnFirstUseAndKeepsAbsentApartFromEmpty) {
  MetricFamily<ResourceSetLabels> family("f", "h", MetricType::Gauge);
  EXPECT_EQ(family.value(ResourceSetLabels{}), std::nullopt);
  family.add(ResourceSetLabels{}, 1);
  family.add(ResourceSetLabels{}, 1);
  family.add(ResourceSetLabels{""}, -1);
  family.add(ResourceSetLabels{"rs"}, 0);
  EXPECT_EQ(family.value(ResourceSetLabels{}), 2);
  EXPECT_EQ(family.value(ResourceSetLabels{""}), -1);
  EXPECT_EQ(family.value(ResourceSetLabels{"rs"}), 0);
  EXPECT_EQ(family.size(), 3u);
}

// More series than a thread notes, so that notes are taken over all the time, and a scrape that
// reads the family meanwhile: no update is lost and a scrape never sees a total fall.
TEST(MetricFamily, LosesNoConcurrentUpdate) {
  MetricFamily<ProxyPortLabels> family("f", "h", MetricType::Counter);
  constexpr int kThreads = 4;
  constexpr int kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&family, t] {
      for (int i = 0; i < kAdds; ++i) {
        family.add(ProxyPortLabels{static_cast<std::uint16_t>(i % 8)}, 1);
        family.add(ProxyPortLabels{static_cast<std::uint16_t>(100 + t)}, 1);
      }
    });
  }
  std::atomic<bool> counting{true};
  bool fell = false;
  std::thread scraper([&] {
    std::int64_t last = 0;
    while (counting.load()) {
      std::int64_t total = 0;
      for (const auto& [labels, value] : family.snapshot()) total += value;
      fell = fell || total < last;
      last = total;
    }
  });
  for (auto& thread : threads) thread.join();
  counting.store(false);
  scraper.join();
  EXPECT_FALSE(fell);
  for (std::uint16_t port = 0; port < 8; ++port) {
    EXPECT_EQ(family.value(ProxyPortLabels{port}), kThreads * kAdds / 8) << port;
  }
  for (std::uint16_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(family.value(ProxyPortLabels{static_cast<std::uint16_t>(100 + t)}), kAdds);
  }
}

// Each thread counts in a cell of its own, and a reading sums the cells: what threads that have
// ended counted stays in the series, and a gauge raised on some threads and lowered on another
// reads the difference, in value() and snapshot() alike.
TEST(MetricFamily, SumsTheCellsOfEveryThreadEndedOrNot) {
  MetricFamily<ProxyPortLabels> family("f", "h", MetricType::Gauge);
  for (int t = 0; t < 3; ++t) {
    std::thread([&family] {
      family.add(ProxyPortLabels{1}, 5);
      family.add(ProxyPortLabels{2}, 1);
    }).join();
  }
  family.add(ProxyPortLabels{2}, -3);
  family.add(ProxyPortLabels{3}, -1);
  EXPECT_EQ(family.value(ProxyPortLabels{1}), 15);
  EXPECT_EQ(family.value(ProxyPortLabels{2}), 0);
  EXPECT_EQ(family.value(ProxyPortLabels{3}), -1);
  EXPECT_EQ(family.size(), 3u);
  std::map<std::uint16_t, std::int64_t> snapshot;
  for (const auto& [labels, value] : family.snapshot()) snapshot[labels.proxy_port] = value;
  EXPECT_EQ(snapshot, (std::map<std::uint16_t, std::int64_t>{{1, 15}, {2, 0}, {3, -1}}));
}

// A thread notes the series it updates; a note left by a family that is gone must never count
// for a family made after it, even at the same address.
TEST(MetricFamily, ANewFamilyNeverCountsOnTheNotesOfAGoneOne) {
  for (int round = 0; round < 4; ++round) {
    auto family = std::make_unique<MetricFamily<ResourceSetLabels>>("f", "h", MetricType::Counter);
    family->add(ResourceSetLabels{"rs"}, 1);
    family->add(ResourceSetLabels{"rs"}, 1);
    EXPECT_EQ(family->value(ResourceSetLabels{"rs"}), 2);
    EXPECT_EQ(family->size(), 1u);
  }
}

TEST(WritePrometheusText, WritesTheEngineFamiliesAlwaysAndTheOthersOnceTheyHaveSeries) {
  struct Case {
    const char* name;
    void (*fill)(const ProxyMetrics&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", [](const ProxyMetrics&) {}, std::string(kEngineFamiliesEmpty)},
      {"engine series in label order, escaped, a gauge below zero",
       [](const ProxyMetrics& m) {
         m.explicit_steering().add(SteeringLabels{"http", "r\"s\\1\n", std::nullopt, "s"}, 2);
         m.explicit_steering().add(SteeringLabels{"http", std::nullopt, "c", "s"}, 1);
         m.credential_injection().add(CredentialInjectionLabels{"http", "success"}, 3);
         m.credential_injection().add(CredentialInjectionLabels{std::nullopt, "failure"}, 1);
         m.proxy_port_active().add(ProxyPortLabels{8000}, -1);
         m.proxy_port_active().add(ProxyPortLabels{443}, 2);
       },
       "# HELP kestro_agent_proxy_credential_injections_total Requests whose credentials the "
       "proxy injected, by outcome (failure when any injection of the request failed).\n"
       "# TYPE kestro_agent_proxy_credential_injections_total counter\n"
       "kestro_agent_proxy_credential_injections_total{application_protocol=\"\",success="
       "\"failure\"} 1\n"
       "kestro_agent_proxy_credential_injections_total{application_protocol=\"http\",success="
       "\"success\"} 3\n"
       "# HELP kestro_agent_proxy_explicit_steering_requests_total Requests explicitly steered to "
       "the proxy, by application protocol, resource set and workloads.\n"
       "# TYPE kestro_agent_proxy_explicit_steering_requests_total counter\n"
       "kestro_agent_proxy_explicit_steering_requests_total{application_protocol=\"http\","
       "resource_set_id=\"\",client_workload_id=\"c\",server_workload_id=\"s\"} 1\n"
       "kestro_agent_proxy_explicit_steering_requests_total{application_protocol=\"http\","
       "resource_set_id=\"r\\\"s\\\\1\\n\",client_workload_id=\"\",server_workload_id=\"s\"} 2\n"
       "# HELP kestro_agent_proxy_port_active_connections Connections currently open per proxy "
       "listener port.\n"
       "# TYPE kestro_agent_proxy_port_active_connections gauge\n"
       "kestro_agent_proxy_port_active_connections{proxy_port=\"443\"} 2\n"
       "kestro_agent_proxy_port_active_connections{proxy_port=\"8000\"} -1\n"},
      {"an absent and an empty value share one line",
       [](const ProxyMetrics& m) {
         m.credential_injection().add(CredentialInjectionLabels{std::nullopt, "success"}, 1);
         m.credential_injection().add(CredentialInjectionLabels{"", "success"}, 2);
       },
       "# HELP kestro_agent_proxy_credential_injections_total Requests whose credentials the "
       "proxy injected, by outcome (failure when any injection of the request failed).\n"
       "# TYPE kestro_agent_proxy_credential_injections_total counter\n"
       "kestro_agent_proxy_credential_injections_total{application_protocol=\"\",success="
       "\"success\"} 3\n"
       "# HELP kestro_agent_proxy_explicit_steering_requests_total Requests explicitly steered to "
       "the proxy, by application protocol, resource set and workloads.\n"
       "# TYPE kestro_agent_proxy_explicit_steering_requests_total counter\n"
       "# HELP kestro_agent_proxy_port_active_connections Connections currently open per proxy "
       "listener port.\n"
       "# TYPE kestro_agent_proxy_port_active_connections gauge\n"},
      {"another family once it has a series",
       [](const ProxyMetrics& m) {
         m.component_version().add(ComponentVersionLabels{"agent_proxy", "1.2.3"}, 1);
       },
       std::string(kEngineFamiliesEmpty) +
           "# HELP kestro_agent_component_version_info The version of each running component.\n"
           "# TYPE kestro_agent_component_version_info gauge\n"
           "kestro_agent_component_version_info{component=\"agent_proxy\",version=\"1.2.3\"} 1\n"},
  };
  for (const auto& c : cases) {
    const auto metrics = ProxyMetrics::make();
    c.fill(metrics);
    EXPECT_EQ(write_prometheus_text(metrics), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kestro::controlplane
