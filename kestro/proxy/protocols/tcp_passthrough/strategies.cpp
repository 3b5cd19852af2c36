#include "kestro/proxy/protocols/tcp_passthrough/strategies.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>

#include "kestro/core/runtime.hpp"

namespace kestro::proxy::protocols::tcp_passthrough {

namespace {

std::string_view as_text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

bool bytes_at(std::span<const std::uint8_t> data, std::size_t offset,
              std::array<std::uint8_t, 4> expected) {
  return data.size() >= offset + expected.size() &&
         std::equal(expected.begin(), expected.end(), data.begin() + offset);
}

// Compiled on first use and never destroyed, so that connections still being identified while
// the process exits never see a destroyed expression.
const RE2& redis_array_header() {
  static const RE2* const pattern = [] {
    RE2::Options options;
    // Byte for byte: the first bytes of a connection need not be UTF-8.
    options.set_encoding(RE2::Options::EncodingLatin1);
    auto* compiled = new RE2(R"(^\*\d+)", options);
    if (!compiled->ok()) core::fatal("the Redis array header expression does not compile");
    return compiled;
  }();
  return *pattern;
}

}  // namespace

std::string_view identified_protocol_name(IdentifiedProtocol protocol) {
  switch (protocol) {
    case IdentifiedProtocol::Http:
      return "http";
    case IdentifiedProtocol::Postgres:
      return "postgres";
    case IdentifiedProtocol::Redis:
      return "redis";
    case IdentifiedProtocol::Mysql:
      return "mysql";
  }
  return "unknown";
}

std::optional<IdentifiedProtocol> HttpStrategy::try_identify(
    std::span<const std::uint8_t> data) const {
  static constexpr std::array<std::string_view, 8> kMethods = {
      "GET ", "PUT ", "POST ", "DELETE ", "HEAD ", "CONNECT ", "TRACE ", "PATCH "};
  if (data.size() < 4) return std::nullopt;
  const std::string_view text = as_text(data);
  for (const std::string_view method : kMethods) {
    if (text.starts_with(method)) return IdentifiedProtocol::Http;
  }
  return std::nullopt;
}

std::optional<IdentifiedProtocol> PostgresStrategy::try_identify(
    std::span<const std::uint8_t> data) const {
  // Protocol 3.0 start-up, SSL request (80877103), cancel request (80877102).
  static constexpr std::array<std::array<std::uint8_t, 4>, 3> kCodes = {{
      {0x00, 0x03, 0x00, 0x00},
      {0x04, 0xd2, 0x16, 0x2f},
      {0x04, 0xd2, 0x16, 0x2e},
  }};
  if (data.size() < 8) return std::nullopt;
  for (const auto& code : kCodes) {
    if (bytes_at(data, 4, code)) return IdentifiedProtocol::Postgres;
  }
  return std::nullopt;
}

std::optional<IdentifiedProtocol> RedisStrategy::try_identify(
    std::span<const std::uint8_t> data) const {
  if (data.size() < 2) return std::nullopt;
  const std::string_view text = as_text(data);
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), redis_array_header())) {
    return IdentifiedProtocol::Redis;
  }
  return std::nullopt;
}

std::optional<IdentifiedProtocol> MysqlStrategy::try_identify(
    std::span<const std::uint8_t> data) const {
  if (data.size() >= 5 && data[3] == 0x00 && data[4] == 0x0a) return IdentifiedProtocol::Mysql;
  return std::nullopt;
}

std::optional<IdentifiedProtocol> ClientSideStrategies::try_identify(
    std::span<const std::uint8_t> data) const {
  if (auto found = HttpStrategy{}.try_identify(data)) return found;
  if (auto found = PostgresStrategy{}.try_identify(data)) return found;
  return RedisStrategy{}.try_identify(data);
}

}  // namespace kestro::proxy::protocols::tcp_passthrough
