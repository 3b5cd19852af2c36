#include "kestro/controlplane/metrics.hpp"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <unordered_set>

namespace kestro::controlplane {
namespace {

TEST(LabelSets, WriteTheirLabelsInOrder) {
  EXPECT_EQ(
      encode_labels(SteeringLabels{}),
      R"(application_protocol="",resource_set_id="",client_workload_id="",server_workload_id="")");
  EXPECT_EQ(encode_labels(ProxyPortLabels{8080}), R"(proxy_port="8080")");
  EXPECT_EQ(encode_labels(ProxyPortLabels{0}), R"(proxy_port="0")");
  EXPECT_EQ(encode_labels(CredentialInjectionLabels{"http", "failure"}),
            R"(application_protocol="http",success="failure")");
  EXPECT_EQ(encode_labels(ResourceSetLabels{"rs"}), R"(resource_set_id="rs")");
  EXPECT_EQ(encode_labels(ComponentVersionLabels{"agent", "1.2"}),
            R"(component="agent",version="1.2")");
  EXPECT_EQ(encode_labels(ComponentHostnameLabels{"agent", "h"}),
            R"(component="agent",hostname="h")");
  EXPECT_EQ(encode_labels(ResourceSetLabels{"a\\b\"c\nd"}), R"(resource_set_id="a\\b\"c\nd")");
}

TEST(LabelSets, AbsentAndEmptyAreDifferentKeys) {
  std::unordered_set<ResourceSetLabels, LabelSetHash> keys;
  keys.insert(ResourceSetLabels{});
  keys.insert(ResourceSetLabels{""});
  keys.insert(ResourceSetLabels{""});
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(encode_labels(ResourceSetLabels{}), encode_labels(ResourceSetLabels{""}));
}

TEST(LabelSets, FeedPrometheusFamilies) {
  prometheus::Registry registry;
  auto& family = prometheus::BuildCounter().Name("steering_total").Help("h").Register(registry);
  family.Add(to_prometheus_labels(SteeringLabels{"http", std::nullopt, "c\"1", "s"})).Increment();
  const auto text = prometheus::TextSerializer().Serialize(registry.Collect());
  EXPECT_NE(text.find(R"(client_workload_id="c\"1")"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestro::controlplane
