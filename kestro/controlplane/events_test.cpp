#include "kestro/controlplane/events.hpp"

#include <gtest/gtest.h>

namespace kestro::controlplane {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

AccessEvent bare_event() {
  AccessEvent e;
  e.timestamp = "2024-01-02T03:04:05.678Z";
  e.event_type = "http.request";
  e.connection_id = "c1";
  e.event_id = "e1";
  e.client_addr = tcp::endpoint(make_address("10.0.0.1"), 40000);
  e.proxy_port = 8080;
  return e;
}

TEST(AccessEventJson, BareEventHasNullsAndNoOptionalMembers) {
  EXPECT_EQ(
      event_to_json(bare_event()).dump(),
      R"({"meta":{"action":"forward","connectionId":"c1","eventId":"e1","eventType":"http.request",)"
      R"("policyId":null,"severity":"Info","timestamp":"2024-01-02T03:04:05.678Z"},)"
      R"("network":{"clientWorkloadIP":"10.0.0.1","clientWorkloadPort":40000,"proxyPort":8080,)"
      R"("serverWorkloadHost":null,"serverWorkloadIP":null,"serverWorkloadPort":null,)"
      R"("transportProtocol":"TCP"},"outcome":{"result":"Passthrough"},"version":"1.0.0",)"
      R"("workload":{"client":null,"server":null}})");
}

TEST(AccessEventJson, EveryFieldSet) {
  auto e = bare_event();
  e.policy_id = "p1";
  e.server_workload_host = "db.example";
  e.reason = "why";
  e.identified_protocol = "postgres";
  e.resource_set_id = "rs";
  e.client = EventWorkload{"cid", "cname"};
  e.server = EventWorkload{};  // present, both values absent
  e.client_addr = tcp::endpoint(make_address("2001:db8::1"), 443);
  e.server_addr = tcp::endpoint(make_address("192.0.2.7"), 5432);
  e.severity = directive::EventSeverity::kError;
  e.result = EventResult::Error;
  const auto doc = event_to_json(std::move(e));
  EXPECT_EQ(doc["meta"].dump(),
            R"({"action":"forward","connectionId":"c1","eventId":"e1","eventType":"http.request",)"
            R"("identifiedProtocol":"postgres","policyId":"p1","resourceSetId":"rs",)"
            R"("severity":"Error","timestamp":"2024-01-02T03:04:05.678Z"})");
  EXPECT_EQ(doc["network"].dump(),
            R"({"clientWorkloadIP":"2001:db8::1","clientWorkloadPort":443,"proxyPort":8080,)"
            R"("serverWorkloadHost":"db.example","serverWorkloadIP":"192.0.2.7",)"
            R"("serverWorkloadPort":5432,"transportProtocol":"TCP"})");
  EXPECT_EQ(doc["outcome"].dump(), R"({"reason":"why","result":"Error"})");
  EXPECT_EQ(doc["workload"].dump(),
            R"({"client":{"id":"cid","name":"cname"},"server":{"id":null,"name":null}})");
}

TEST(AccessEventJson, AddressesWithoutZoneAndMappedInDottedForm) {
  auto e = bare_event();
  auto link_local = make_address("fe80::1").to_v6();
  link_local.scope_id(1);  // "fe80::1%lo" in the socket's own text
  e.client_addr = tcp::endpoint(link_local, 50000);
  e.server_addr = tcp::endpoint(make_address("::ffff:192.0.2.7"), 5432);
  const auto doc = event_to_json(std::move(e));
  EXPECT_EQ(doc["network"]["clientWorkloadIP"], "fe80::1");
  EXPECT_EQ(doc["network"]["serverWorkloadIP"], "::ffff:192.0.2.7");
}

TEST(AccessEventJson, ExtraMembersReplaceWholeMembers) {
  auto e = bare_event();
  e.extra = {nlohmann::json{{"meta", {{"only", 1}}}, {"version", "2"}},
             nlohmann::json("a string"),
             nlohmann::json::array({1, 2}),
             nullptr,
             nlohmann::json{{"application", {{"http", 1}}}},
             nlohmann::json{{"application", {{"http", 2}}}}};
  const auto doc = event_to_json(std::move(e));
  EXPECT_EQ(doc["meta"].dump(), R"({"only":1})");
  EXPECT_EQ(doc["version"], "2");
  EXPECT_EQ(doc["application"].dump(), R"({"http":2})");
  EXPECT_EQ(doc.size(), 6u);
}

TEST(AccessEventJson, TextsOfTheEnumerations) {
  EXPECT_EQ(event_direction_text(EventDirection::Request), "request");
  EXPECT_EQ(event_direction_text(EventDirection::Response), "response");
  EXPECT_EQ(event_result_text(EventResult::Modified), "Modified");
}

TEST(EventWorkloadJson, ReadsItsOwnForm) {
  const EventWorkload w{"i", std::nullopt};
  const auto text = event_workload_to_json(w).dump();
  EXPECT_EQ(text, R"({"id":"i","name":null})");
  auto back = json::read_document(text, [](json::Reader& r) { return read_event_workload(r); });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);
  auto bad = json::read_document("3", [](json::Reader& r) { return read_event_workload(r); });
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("struct EventWorkload"), std::string::npos);
}

}  // namespace
}  // namespace kestro::controlplane
