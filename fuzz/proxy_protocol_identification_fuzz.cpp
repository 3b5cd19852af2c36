// Protocol identification of passed-through connections: the rules that name a protocol from the
// first bytes a client or server workload sent.
//
// Input: the first bytes of one side, any length; every rule and the client-side chain see them.
// Each rule also sees every prefix up to 8 bytes, copied to a buffer of exactly that size, so a
// read past the data shows as an ASan finding.
//
// Checked, for every rule: the answer depends on the first 8 bytes only; a single rule that names
// a protocol for a prefix names the same one for the longer data (more bytes never undo an
// identification); a rule names only its own protocol. The client-side chain gives the first
// answer of HTTP, Postgres and Redis, in that order, and never MySQL. Whenever a rule answers,
// the bytes have its shape: an upper-case method and a space for HTTP, all 8 bytes for Postgres,
// "*" and an ASCII digit for Redis (and those two bytes are always Redis), byte 3 zero and byte 4
// ten for MySQL (and those always MySQL).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "kestro/proxy/protocols/tcp_passthrough/strategies.hpp"

namespace {

namespace tp = kestro::proxy::protocols::tcp_passthrough;

constexpr std::size_t kIdentificationBytes = 8;

void check(bool condition) {
  if (!condition) std::abort();
}

// A copy of exactly `n` bytes on the heap, so that ASan sees any read beyond it.
std::optional<tp::IdentifiedProtocol> on_prefix(const tp::ProtocolIdentificationStrategy& rule,
                                                std::span<const std::uint8_t> data, std::size_t n) {
  const std::vector<std::uint8_t> copy(data.begin(), data.begin() + n);
  return rule.try_identify(copy);
}

// `own`: the one protocol the rule may name; none for the client-side chain, whose answer may
// change as bytes arrive: a 2-byte Redis header gives way to Postgres once all 8 bytes are there.
void check_rule(const tp::ProtocolIdentificationStrategy& rule, std::span<const std::uint8_t> data,
                std::optional<tp::IdentifiedProtocol> own) {
  const auto whole = rule.try_identify(data);
  const std::size_t limit = std::min(data.size(), kIdentificationBytes);
  check(on_prefix(rule, data, limit) == whole);
  for (std::size_t n = 0; n <= limit; ++n) {
    const auto answer = on_prefix(rule, data, n);
    if (answer && own) check(answer == whole);
  }
  if (whole) {
    check(!own || whole == own);
    check(!tp::identified_protocol_name(*whole).empty());
  }
}

bool is_upper_method_and_space(std::span<const std::uint8_t> data) {
  const std::size_t limit = std::min(data.size(), kIdentificationBytes);
  for (std::size_t i = 0; i < limit; ++i) {
    if (data[i] == ' ') return i >= 3;
    if (data[i] < 'A' || data[i] > 'Z') return false;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const tp::HttpStrategy http;
  const tp::PostgresStrategy postgres;
  const tp::RedisStrategy redis;
  const tp::MysqlStrategy mysql;
  const tp::ClientSideStrategies client_side;

  check_rule(http, bytes, tp::IdentifiedProtocol::Http);
  check_rule(postgres, bytes, tp::IdentifiedProtocol::Postgres);
  check_rule(redis, bytes, tp::IdentifiedProtocol::Redis);
  check_rule(mysql, bytes, tp::IdentifiedProtocol::Mysql);
  check_rule(client_side, bytes, std::nullopt);

  const auto as_http = http.try_identify(bytes);
  const auto as_postgres = postgres.try_identify(bytes);
  const auto as_redis = redis.try_identify(bytes);
  const auto as_mysql = mysql.try_identify(bytes);

  auto chain = as_http;
  if (!chain) chain = as_postgres;
  if (!chain) chain = as_redis;
  check(client_side.try_identify(bytes) == chain);

  if (as_http) check(is_upper_method_and_space(bytes));
  if (as_postgres) check(size >= 8 && (data[4] == 0x00 || data[4] == 0x04));
  const bool redis_shape = size >= 2 && data[0] == '*' && data[1] >= '0' && data[1] <= '9';
  check(as_redis.has_value() == redis_shape);
  const bool mysql_shape = size >= 5 && data[3] == 0x00 && data[4] == 0x0a;
  check(as_mysql.has_value() == mysql_shape);
  return 0;
}
