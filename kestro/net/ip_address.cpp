#include "kestro/net/ip_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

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
  // "0.0.0.0" to "255.255.255.255": a text of another length is none at once.
  if (text.size() < 7 || text.size() > 15) return std::nullopt;
  std::uint32_t address = 0;
  std::size_t at = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet != 0) {
      if (at == text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    // An octet has at most three digits; a fourth is no dot, which ends the reading.
    const std::size_t begin = at;
    unsigned value = 0;
    for (; at < text.size() && at - begin < 3; ++at) {
      const unsigned digit = static_cast<unsigned char>(text[at]) - unsigned{'0'};
      if (digit > 9) break;
      value = value * 10 + digit;
    }
    const std::size_t digits = at - begin;
    if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return std::nullopt;
    address = address << 8 | value;
  }
  if (at != text.size()) return std::nullopt;
  return boost::asio::ip::address_v4(address);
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
