#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "kestro/proxy/cache/directive_cache.hpp"

namespace kestro::proxy::cache {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// A request reads the connection's kept directive request only when every part that the request
// would be made of is the kept one's; else it makes its own. An IPv6 scope plays no part, as the
// request keeps the address alone.
TEST(ConnectionDirectiveKey, LendsTheKeptRequestOnlyToTheSameParts) {
  struct Case {
    const char* name;
    tcp::endpoint source;
    std::string host;
    std::uint16_t port;
    std::string protocol;
    std::uint16_t proxy_port;
    bool lent;
  };
  const tcp::endpoint source(make_address("192.0.2.7"), 50000);
  const tcp::endpoint v6_source(make_address("fe80::1"), 50000);
  auto scoped = make_address("fe80::1").to_v6();
  scoped.scope_id(3);
  const Case cases[] = {
      {"the same parts", source, "api.example.com", 443, "TCP", 8080, true},
      {"another source port", tcp::endpoint(source.address(), 50001), "api.example.com", 443, "TCP",
       8080, false},
      {"another source address", tcp::endpoint(make_address("192.0.2.8"), 50000), "api.example.com",
       443, "TCP", 8080, false},
      {"another host", source, "api.example.org", 443, "TCP", 8080, false},
      {"the host in capitals", source, "API.example.com", 443, "TCP", 8080, false},
      {"a host it begins with", source, "api.example.co", 443, "TCP", 8080, false},
      {"another port", source, "api.example.com", 80, "TCP", 8080, false},
      {"another protocol", source, "api.example.com", 443, "UDP", 8080, false},
      {"another proxy port", source, "api.example.com", 443, "TCP", 8081, false},
  };
  ConnectionDirectiveKey kept;
  EXPECT_EQ(kept.request_for(source, "api.example.com", 443, "TCP", 8080), nullptr)
      << "nothing kept yet";
  kept.request.emplace(source, "api.example.com", 443, "TCP", 8080);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* lent = kept.request_for(c.source, c.host, c.port, c.protocol, c.proxy_port);
    EXPECT_EQ(lent != nullptr, c.lent);
    if (lent != nullptr) {
      EXPECT_EQ(lent, &*kept.request);
      EXPECT_EQ(*lent,
                directive::DirectiveRequest(c.source, c.host, c.port, c.protocol, c.proxy_port));
    }
  }

  kept.request.emplace(tcp::endpoint(scoped, 50000), "h", 1, "TCP", 2);
  EXPECT_NE(kept.request_for(v6_source, "h", 1, "TCP", 2), nullptr) << "a scope is not kept";
  EXPECT_NE(kept.request_for(tcp::endpoint(scoped, 50000), "h", 1, "TCP", 2), nullptr);
  EXPECT_EQ(kept.request_for(tcp::endpoint(make_address("fe80::2"), 50000), "h", 1, "TCP", 2),
            nullptr);
  EXPECT_EQ(
      kept.request_for(tcp::endpoint(make_address("::ffff:192.0.2.7"), 50000), "h", 1, "TCP", 2),
      nullptr);
}

}  // namespace
}  // namespace kestro::proxy::cache
