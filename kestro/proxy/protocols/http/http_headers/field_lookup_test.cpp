#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/proxy/protocols/http/http_headers/field_walk.hpp"
#include "kestro/proxy/protocols/shared/host_text.hpp"

namespace kestro::proxy::protocols::http::http_headers {
namespace {

namespace beast_http = boost::beast::http;

TEST(FirstFieldValue, IsWhatBeastsSearchFinds) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string_view> host;
  };
  const std::vector<Case> cases = {
      {"no fields", {}, std::nullopt},
      {"no Host among others", {{"Accept", "*/*"}, {"X-Host", "x"}}, std::nullopt},
      {"an empty Host is there", {{"Host", ""}}, ""},
      {"any letter case", {{"accept", "*/*"}, {"hOST", "h.example"}}, "h.example"},
      // Beast keeps fields of one name together: the first received is the one found.
      {"the first of two",
       {{"Host", "first.example"}, {"Accept", "*/*"}, {"HOST", "second.example"}},
       "first.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    beast_http::fields fields;
    for (const auto& [name, value] : c.fields) fields.insert(name, value);
    const auto found = fields.find(beast_http::field::host);
    const auto beast =
        found == fields.end() ? std::nullopt : std::optional<std::string_view>(found->value());
    EXPECT_EQ(beast, c.host);
    EXPECT_EQ(first_field_value(fields, beast_http::field::host), c.host);
  }
}

TEST(IsOutOfRangePort, AgreesWithTheTestOfAWholeHostAndPort) {
  struct Case {
    std::string_view port;
    bool out_of_range;
  };
  const std::vector<Case> cases = {
      {"", false},          {"80", false},      {"65535", false}, {"0065535", false},
      {"+443", false},      {"65536", true},    {"+65536", true}, {"99999", true},
      {"4294975376", true}, {"00065536", true}, {"6553x", false}, {"+", false},
      {"++65536", false},   {"65536 ", false},  {"-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(shared::is_out_of_range_port(c.port), c.out_of_range);
    EXPECT_EQ(shared::has_out_of_range_port("h.example:" + std::string(c.port)), c.out_of_range);
    EXPECT_EQ(shared::has_out_of_range_port("[2001:db8::1]:" + std::string(c.port)),
              c.out_of_range);
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::http_headers
