#include "kestro/proxy/protocols/http/http_headers/hop_by_hop.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/testing/proxy/protocols/http/beast_hop_by_hop.hpp"

namespace kestro::proxy::protocols::http::http_headers {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HopCase {
  std::string_view name;
  Fields sent;
  Fields kept;
};

void PrintTo(const HopCase& c, std::ostream* os) { *os << c.name; }

class RemoveHopByHopFields : public ::testing::TestWithParam<HopCase> {};

TEST_P(RemoveHopByHopFields, KeepsOnlyEndToEndFields) {
  boost::beast::http::fields fields;
  for (const auto& [name, value] : GetParam().sent) fields.insert(name, value);

  testing_support::remove_hop_by_hop_fields(fields);

  Fields kept;
  for (const auto& field : fields) {
    kept.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  EXPECT_EQ(kept, GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveHopByHopFields,
    ::testing::Values(
        HopCase{"NothingToRemove",
                {{"Host", "h"}, {"Accept", "*/*"}, {"X-Trace", "1"}},
                {{"Host", "h"}, {"Accept", "*/*"}, {"X-Trace", "1"}}},
        HopCase{"ProxyFieldsInAnyCase",
                {{"Host", "h"},
                 {"PROXY-AUTHORIZATION", "Basic dTpw"},
                 {"proxy-connection", "keep-alive"},
                 {"Keep-ALIVE", "timeout=5"},
                 {"Proxy-Authorization", "Basic second"},
                 {"Authorization", "Bearer t"}},
                {{"Host", "h"}, {"Authorization", "Bearer t"}}},
        HopCase{"ConnectionNamesSeveralFieldsInACommaList",
                {{"Host", "h"},
                 {"Connection", "keep-alive, X-Hop ,\tx-other,, ,"},
                 {"x-hop", "1"},
                 {"X-OTHER", "2"},
                 {"X-Hop", "3"},
                 {"X-Stay", "4"}},
                {{"Host", "h"}, {"X-Stay", "4"}}},
        HopCase{"EveryConnectionLineCounts",
                {{"Connection", "x-a"}, {"X-A", "1"}, {"X-B", "2"}, {"connection", "X-B"}},
                {}},
        HopCase{"NamedFieldAbsentOrPrefixOnly",
                {{"Connection", "x-a, close"}, {"X-Ab", "1"}, {"X", "2"}},
                {{"X-Ab", "1"}, {"X", "2"}}},
        // A named framing or address field would let the client cut its own body off into a
        // request of its own at the server workload.
        HopCase{"FramingAddressAndConnectionStay",
                {{"Host", "h"},
                 {"Connection", "host, Content-Length, transfer-encoding, connection, te"},
                 {"Content-Length", "3"},
                 {"Transfer-Encoding", "chunked"},
                 {"TE", "trailers"}},
                {{"Host", "h"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}},
        HopCase{"UpgradeAndTeNeverPass",
                {{"Upgrade", "websocket"}, {"te", "trailers"}, {"X-Stay", "1"}},
                {{"X-Stay", "1"}}},
        HopCase{"TokensThatAreNoFieldNames",
                {{"Connection", "\"quoted\", a b, \x01, ,"}, {"A", "1"}, {"B", "2"}},
                {{"A", "1"}, {"B", "2"}}}));

TEST(RemoveHopByHopFieldsTest, ALongConnectionListAgainstALargeHead) {
  boost::beast::http::fields fields;
  std::string named;
  for (int i = 0; i < 5000; ++i) {
    fields.insert("X-" + std::to_string(i), "v");
    if (i % 2 == 0) named += "x-" + std::to_string(i) + ",";
  }
  fields.insert("Connection", named);

  testing_support::remove_hop_by_hop_fields(fields);

  std::size_t count = 0;
  for (const auto& field : fields) {
    ++count;
    const std::string name(field.name_string());
    EXPECT_EQ(std::stoi(name.substr(2)) % 2, 1) << name;
  }
  EXPECT_EQ(count, 2500u);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::http_headers
