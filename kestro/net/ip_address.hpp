#pragma once

// The standard text form of IP addresses, as socket addresses, events and directive requests
// write them. It differs from a URL's host text in one case: an IPv4-mapped IPv6 address ends in
// dotted decimal ("::ffff:1.2.3.4"), where a URL writes "::ffff:102:304".

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/net/url.hpp"

namespace kestro::net {

// Dotted decimal for IPv4; for IPv6 lower-case hexadecimal groups with the first longest run of
// two or more zero groups as "::", an IPv4-mapped address as "::ffff:" + dotted decimal. Never a
// zone: the scope of a link-local address is not part of the address.
std::string ip_address_text(const boost::asio::ip::address& address);
std::string ip_address_text(const Ipv6Address& address);

// The IPv4 text that inet_pton takes, read without a NUL-terminated copy: exactly four decimal
// octets of 0 to 255 joined by dots, none with a leading zero. Anything else (an octal or hex
// part, fewer parts, a sign, a space, an embedded NUL) is none. Its standard text form is the
// input itself.
std::optional<boost::asio::ip::address_v4> parse_dotted_quad(std::string_view text);

// An IP address in the strict text forms, read without a NUL-terminated copy of the text: a dotted
// quad (parse_dotted_quad) or IPv6 as inet_pton takes it, without brackets and without a zone.
std::optional<boost::asio::ip::address> parse_ip_text(std::string_view text);

}  // namespace kestro::net
