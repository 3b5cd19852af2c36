#pragma once

// Recognition of a passed-through connection's application protocol from the first bytes one
// side sent. Each rule looks at no more than the first 8 bytes, so that identification never has
// to wait for more of a connection than a single non-waiting read gives.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestro::proxy::protocols::tcp_passthrough {

// The protocols identification can name. "Nothing identified" is an empty optional, not a member.
enum class IdentifiedProtocol : std::uint8_t {
  Http = 0,
  Postgres = 1,
  Redis = 2,
  Mysql = 3,
};

// The name written into access events: "http", "postgres", "redis", "mysql".
std::string_view identified_protocol_name(IdentifiedProtocol protocol);

// One recognition rule.
class ProtocolIdentificationStrategy {
 public:
  virtual ~ProtocolIdentificationStrategy() = default;
  // The protocol that `data` (the first bytes of one side, possibly fewer than a rule needs)
  // shows, or none.
  virtual std::optional<IdentifiedProtocol> try_identify(
      std::span<const std::uint8_t> data) const = 0;
};

// Client side: an HTTP/1.x request line, "GET ", "PUT ", "POST ", "DELETE ", "HEAD ",
// "CONNECT ", "TRACE " or "PATCH " in full (upper case, with the space). Fewer than 4 bytes never
// match. A request line that starts with "OPTIONS " is not recognised.
class HttpStrategy final : public ProtocolIdentificationStrategy {
 public:
  std::optional<IdentifiedProtocol> try_identify(std::span<const std::uint8_t> data) const override;
};

// Client side: the code at bytes 4 to 7 of a start-up (protocol 3.0), SSL request or cancel
// request message. Needs all 8 bytes; the length in bytes 0 to 3 is not examined.
class PostgresStrategy final : public ProtocolIdentificationStrategy {
 public:
  std::optional<IdentifiedProtocol> try_identify(std::span<const std::uint8_t> data) const override;
};

// Client side: an array header, "*" and at least one decimal digit (the pattern "^\*\d+").
class RedisStrategy final : public ProtocolIdentificationStrategy {
 public:
  std::optional<IdentifiedProtocol> try_identify(std::span<const std::uint8_t> data) const override;
};

// Server side: the start of an initial handshake packet, at least 5 bytes with sequence number 0
// at byte 3 and protocol version 10 at byte 4.
class MysqlStrategy final : public ProtocolIdentificationStrategy {
 public:
  std::optional<IdentifiedProtocol> try_identify(std::span<const std::uint8_t> data) const override;
};

// Everything the client side can show: HTTP, then Postgres, then Redis; the first match wins.
class ClientSideStrategies final : public ProtocolIdentificationStrategy {
 public:
  std::optional<IdentifiedProtocol> try_identify(std::span<const std::uint8_t> data) const override;
};

}  // namespace kestro::proxy::protocols::tcp_passthrough
