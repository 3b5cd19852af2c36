#include "kestro/proxy/udp_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestro::proxy {
namespace {

namespace ip = boost::asio::ip;

class FixedListing final : public InterfaceListing {
 public:
  explicit FixedListing(core::Result<std::vector<InterfaceAddress>> answer)
      : answer_(std::move(answer)) {}
  core::Result<std::vector<InterfaceAddress>> interface_addresses() const override {
    return answer_;
  }

 private:
  core::Result<std::vector<InterfaceAddress>> answer_;
};

std::vector<ip::address_v4> v4s(std::initializer_list<std::string_view> texts) {
  std::vector<ip::address_v4> out;
  for (const auto text : texts) out.push_back(ip::make_address_v4(text));
  return out;
}

TEST(UdpInterfaceList, KeepsEveryIpv4AddressInListingOrder) {
  const FixedListing listing(std::vector<InterfaceAddress>{
      {"lo", ip::make_address("127.0.0.1")},
      {"lo", ip::make_address("::1")},
      {"eth0", ip::make_address("10.0.0.5")},
      {"eth0", ip::make_address("fe80::1")},
      {"eth0", ip::make_address("10.0.0.6")},
      {"eth1", ip::make_address("192.168.1.2")},
  });
  EXPECT_EQ(udp_interface_list(listing), v4s({"127.0.0.1", "10.0.0.5", "10.0.0.6", "192.168.1.2"}));
}

TEST(UdpInterfaceList, OnlyIpv6InterfacesGiveAnEmptyList) {
  const FixedListing listing(std::vector<InterfaceAddress>{
      {"lo", ip::make_address("::1")}, {"eth0", ip::make_address("2001:db8::5")}});
  EXPECT_TRUE(udp_interface_list(listing).empty());
  EXPECT_TRUE(udp_interface_list(FixedListing(std::vector<InterfaceAddress>{})).empty());
}

TEST(UdpInterfaceList, AFailedListingFallsBackToLoopback) {
  const FixedListing listing(core::fail("no interfaces for you"));
  EXPECT_EQ(udp_interface_list(listing), v4s({"127.0.0.1"}));
}

TEST(SystemInterfaceListing, ListsTheLoopbackInterface) {
  // Every Linux network namespace has "lo" with 127.0.0.1.
  const auto entries = SystemInterfaceListing{}.interface_addresses();
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  EXPECT_NE(std::find(entries->begin(), entries->end(),
                      InterfaceAddress{"lo", ip::make_address("127.0.0.1")}),
            entries->end());
  const auto addresses = udp_interface_list();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), ip::address_v4::loopback()),
            addresses.end());
}

}  // namespace
}  // namespace kestro::proxy
