#include "kestro/directive/directive_request.hpp"

#include <gtest/gtest.h>

#include "kestro/testing/directive/debug_forms.hpp"

namespace kestro::directive {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(DirectiveRequest, CommandLineRequestText) {
  const DirectiveRequest request(tcp::endpoint(make_address("127.0.0.1"), 16383), "api.example.com",
                                 443, "TCP", 8000);
  const std::string expected =
      R"({"network":{"proxyPort":8000,"sourceIP":"127.0.0.1","sourcePort":16383,)"
      R"("targetHost":"api.example.com","targetPort":443,"transportProtocol":"TCP"},)"
      R"("version":"1.0.0"})";
  EXPECT_EQ(directive_request_to_json(request), expected);
  EXPECT_EQ(fmt::format("{}", request), expected);
}

TEST(DirectiveRequest, ScopeIdentifierPlaysNoPart) {
  auto scoped = make_address("fe80::1").to_v6();
  scoped.scope_id(3);
  const DirectiveRequest a(tcp::endpoint(scoped, 1), "h", 1, "TCP", 1);
  const DirectiveRequest b(tcp::endpoint(make_address("fe80::1"), 1), "h", 1, "TCP", 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(directive_request_to_json(a), directive_request_to_json(b));
}

TEST(DirectiveRequest, EscapesTargetHostOnOneLine) {
  const DirectiveRequest request(tcp::endpoint(make_address("10.0.0.1"), 1), "a\"b\\c\nd/\xc3\xa9",
                                 1, "TCP", 1);
  const std::string text = directive_request_to_json(request);
  EXPECT_NE(text.find(R"("targetHost":"a\"b\\c\nd/)"
                      "\xc3\xa9\""),
            std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const DirectiveRequest empty(tcp::endpoint(make_address("10.0.0.1"), 1), "", 1, "TCP", 1);
  EXPECT_NE(directive_request_to_json(empty).find(R"("targetHost":"")"), std::string::npos);
}

TEST(DirectiveRequest, CacheCopyDropsOnlyTheSourcePort) {
  const DirectiveRequest a(tcp::endpoint(make_address("10.0.0.1"), 5000), "h", 80, "TCP", 8000);
  const DirectiveRequest b(tcp::endpoint(make_address("10.0.0.1"), 6000), "h", 80, "TCP", 8000);
  const DirectiveRequest c(tcp::endpoint(make_address("10.0.0.2"), 5000), "h", 80, "TCP", 8000);
  EXPECT_NE(a, b);
  EXPECT_EQ(directive_cache_request(a), directive_cache_request(b));
  EXPECT_EQ(directive_request_to_json(directive_cache_request(a)),
            directive_request_to_json(directive_cache_request(b)));
  EXPECT_NE(directive_cache_request(a), directive_cache_request(c));
  const auto zero = directive_cache_request(a);
  EXPECT_EQ(directive_cache_request(zero), zero);
  EXPECT_EQ(a.connection_info.source_port, 5000);
  EXPECT_NE(debug_string(a).find("source_ip: 10.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace kestro::directive
