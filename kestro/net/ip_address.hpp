#pragma once

// The standard text form of IP addresses, as socket addresses, events and directive requests
// write them. It differs from a URL's host text in one case: an IPv4-mapped IPv6 address ends in
// dotted decimal ("::ffff:1.2.3.4"), where a URL writes "::ffff:102:304".

#include <boost/asio/ip/address.hpp>
#include <string>

#include "kestro/net/url.hpp"

namespace kestro::net {

// Dotted decimal for IPv4; for IPv6 lower-case hexadecimal groups with the first longest run of
// two or more zero groups as "::", an IPv4-mapped address as "::ffff:" + dotted decimal. Never a
// zone: the scope of a link-local address is not part of the address.
std::string ip_address_text(const boost::asio::ip::address& address);
std::string ip_address_text(const Ipv6Address& address);

}  // namespace kestro::net
