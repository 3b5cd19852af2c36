#include "kestro/net/ip_address.hpp"

#include <arpa/inet.h>

#include <array>

namespace kestro::net {

std::string ip_address_text(const Ipv6Address& address) {
  const auto& p = address.pieces;
  const bool mapped =
      p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0xffff;
  if (!mapped) return address.to_string();
  return "::ffff:" +
         Ipv4Address::from_uint(static_cast<std::uint32_t>(p[6]) << 16 | p[7]).to_string();
}

std::optional<boost::asio::ip::address_v4> parse_dotted_quad(std::string_view text) {
  boost::asio::ip::address_v4::bytes_type octets{};
  std::size_t octet = 0;
  unsigned value = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return std::nullopt;  // a leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return std::nullopt;
      ++digits;
    } else if (c == '.' && digits != 0 && octet < 3) {
      octets[octet++] = static_cast<unsigned char>(value);
      value = 0;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  if (octet != 3 || digits == 0) return std::nullopt;
  octets[3] = static_cast<unsigned char>(value);
  return boost::asio::ip::address_v4(octets);
}

std::optional<boost::asio::ip::address> parse_ip_text(std::string_view text) {
  if (const auto v4 = parse_dotted_quad(text)) return *v4;
  // Every IPv6 text holds a colon; the dotted quad above is the usual host.
  if (text.size() >= INET6_ADDRSTRLEN || text.find(':') == std::string_view::npos) {
    return std::nullopt;
  }
  // inet_pton reads up to a NUL; an embedded one must not hide what follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  text.copy(buffer.data(), text.size());
  boost::asio::ip::address_v6::bytes_type v6{};
  if (::inet_pton(AF_INET6, buffer.data(), v6.data()) != 1) return std::nullopt;
  return boost::asio::ip::address_v6(v6);
}

std::string ip_address_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) return Ipv4Address::from_uint(address.to_v4().to_uint()).to_string();
  const auto bytes = address.to_v6().to_bytes();
  Ipv6Address v6;
  for (std::size_t i = 0; i < v6.pieces.size(); ++i) {
    v6.pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  return ip_address_text(v6);
}

}  // namespace kestro::net
