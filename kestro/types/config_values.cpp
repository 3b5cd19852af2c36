#include "kestro/types/config_values.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <limits>
#include <utility>

#include "kestro/core/encoding.hpp"
#include "kestro/net/ip_address.hpp"
#include "kestro/types/log_target.hpp"

namespace kestro::types {
namespace {

constexpr std::string_view kTarget = kTypesLogTarget;

constexpr std::array kLogLevels = {LogLevel::Off,  LogLevel::Trace, LogLevel::Debug,
                                   LogLevel::Info, LogLevel::Warn,  LogLevel::Error};
constexpr std::array kDeploymentModels = {
    DeploymentModel::Vm, DeploymentModel::Kubernetes, DeploymentModel::EcsFargate,
    DeploymentModel::LambdaContainer, DeploymentModel::VirtualAppliance};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected";

// Digits are taken one at a time, so the first fault in reading order decides the reason.
core::Result<std::uint64_t, Rejection> parse_unsigned_digits(std::string_view digits) {
  if (digits.empty()) return core::unexpected(Rejection(kInvalidDigit));
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return core::unexpected(Rejection(kInvalidDigit));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return core::unexpected(Rejection(kTooLarge));
    }
    value = value * 10 + digit;
  }
  return value;
}

core::Result<std::int64_t, Rejection> parse_i64(std::string_view text) {
  if (text.empty()) return core::unexpected(Rejection(kEmpty));
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return core::unexpected(Rejection(kInvalidDigit));
  std::int64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return core::unexpected(Rejection(kInvalidDigit));
    const int digit = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return core::unexpected(Rejection(kTooSmall));
      }
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return core::unexpected(Rejection(kTooLarge));
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

// A decimal octet without leading zeros; advances `text` past it.
std::optional<std::uint8_t> take_octet(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && n < 3 && is_digit(text[n])) ++n;
  if (n == 0) return std::nullopt;
  if (n > 1 && text[0] == '0') return std::nullopt;
  if (n < text.size() && is_digit(text[n])) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) value = value * 10 + (text[i] - '0');
  if (value > 255) return std::nullopt;
  text.remove_prefix(n);
  return static_cast<std::uint8_t>(value);
}

std::optional<net::Ipv4Address> read_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  net::Ipv4Address address;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    const auto octet = take_octet(text);
    if (!octet) return std::nullopt;
    address.octets[i] = *octet;
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::optional<net::Ipv6Address> read_ipv6(std::string_view text) {
  // inet_pton reads the full RFC 4291 text form (including a trailing dotted quad) and
  // refuses zone identifiers, which a socket address here does not carry.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string copy(text);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  net::Ipv6Address address;
  for (std::size_t i = 0; i < 8; ++i) {
    address.pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return address;
}

std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view variant_name(LogLevel level) {
  switch (level) {
    case LogLevel::Off:
      return "Off";
    case LogLevel::Trace:
      return "Trace";
    case LogLevel::Debug:
      return "Debug";
    case LogLevel::Info:
      return "Info";
    case LogLevel::Warn:
      return "Warn";
    case LogLevel::Error:
      return "Error";
  }
  return "Info";
}

std::string_view variant_name(DeploymentModel model) {
  switch (model) {
    case DeploymentModel::Vm:
      return "Vm";
    case DeploymentModel::Kubernetes:
      return "Kubernetes";
    case DeploymentModel::EcsFargate:
      return "EcsFargate";
    case DeploymentModel::LambdaContainer:
      return "LambdaContainer";
    case DeploymentModel::VirtualAppliance:
      return "VirtualAppliance";
  }
  return "Vm";
}

std::string_view variant_name(TerminationStrategy strategy) {
  return strategy == TerminationStrategy::Immediate ? "Immediate" : "AwaitSigkill";
}

std::string_view command_line_value(LogLevel level) {
  switch (level) {
    case LogLevel::Off:
      return "off";
    case LogLevel::Trace:
      return "trace";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
  }
  return "info";
}

std::string_view command_line_value(DeploymentModel model) {
  switch (model) {
    case DeploymentModel::Vm:
      return "vm";
    case DeploymentModel::Kubernetes:
      return "kubernetes";
    case DeploymentModel::EcsFargate:
      return "ecs_fargate";
    case DeploymentModel::LambdaContainer:
      return "lambda_container";
    case DeploymentModel::VirtualAppliance:
      return "virtual_appliance";
  }
  return "vm";
}

std::span<const LogLevel> all_log_levels() { return kLogLevels; }
std::span<const DeploymentModel> all_deployment_models() { return kDeploymentModels; }

core::log::LevelFilter to_level_filter(LogLevel level) {
  using core::log::LevelFilter;
  switch (level) {
    case LogLevel::Off:
      return LevelFilter::Off;
    case LogLevel::Trace:
      return LevelFilter::Trace;
    case LogLevel::Debug:
      return LevelFilter::Debug;
    case LogLevel::Info:
      return LevelFilter::Info;
    case LogLevel::Warn:
      return LevelFilter::Warn;
    case LogLevel::Error:
      return LevelFilter::Error;
  }
  return LevelFilter::Info;
}

std::optional<LogLevel> match_log_level(std::string_view text, bool ignore_case) {
  for (LogLevel level : kLogLevels) {
    const auto value = command_line_value(level);
    if (ignore_case ? equals_ignoring_ascii_case(text, value) : text == value) return level;
  }
  return std::nullopt;
}

std::optional<DeploymentModel> match_deployment_model(std::string_view text, bool ignore_case) {
  for (DeploymentModel model : kDeploymentModels) {
    const auto value = command_line_value(model);
    if (ignore_case ? equals_ignoring_ascii_case(text, value) : text == value) return model;
  }
  return std::nullopt;
}

core::Result<LogLevel> parse_log_level(std::string_view text) {
  const std::string lowered = ascii_lowercase(text);
  if (const auto level = match_log_level(lowered, false)) return *level;
  return core::fail("Invalid log level '" + lowered + "'");
}

TerminationStrategy parse_termination_strategy(std::string text) {
  if (text == "sigkill") return TerminationStrategy::AwaitSigkill;
  if (text == "immediate") return TerminationStrategy::Immediate;
  KESTRO_WARN(kTarget, "Unknown termination strategy '{}', defaulting to sigkill.", text);
  return TerminationStrategy::AwaitSigkill;
}

std::string SocketAddress::to_string() const {
  if (const auto* v4 = std::get_if<net::Ipv4Address>(&ip)) {
    return fmt::format("{}:{}", v4->to_string(), port);
  }
  return fmt::format("[{}]:{}", net::ip_address_text(std::get<net::Ipv6Address>(ip)), port);
}

core::Result<net::Ipv4Address, Rejection> parse_ipv4_address(std::string_view text) {
  if (auto address = read_ipv4(text)) return *address;
  return core::unexpected(Rejection("invalid IPv4 address syntax"));
}

core::Result<SocketAddress, Rejection> parse_socket_address(std::string_view text) {
  const Rejection rejection = "invalid socket address syntax";
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return core::unexpected(rejection);
    }
    const auto ip = read_ipv6(text.substr(1, close - 1));
    const auto port = read_port(text.substr(close + 2));
    if (!ip || !port) return core::unexpected(rejection);
    return SocketAddress{*ip, *port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return core::unexpected(rejection);
  const auto ip = read_ipv4(text.substr(0, colon));
  const auto port = read_port(text.substr(colon + 1));
  if (!ip || !port) return core::unexpected(rejection);
  return SocketAddress{*ip, *port};
}

core::Result<std::uint64_t, Rejection> parse_u64(std::string_view text) {
  if (text.empty()) return core::unexpected(Rejection(kEmpty));
  if (text.front() == '+') text.remove_prefix(1);
  return parse_unsigned_digits(text);
}

core::Result<std::size_t, Rejection> parse_count(std::string_view text) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  return parse_u64(text);
}

core::Result<std::uint16_t, Rejection> parse_port(std::string_view text) {
  const auto value = parse_i64(text);
  if (!value) return core::unexpected(value.error());
  if (*value < 0 || *value > 65535) {
    return core::unexpected(Rejection(fmt::format("{} is not in 0..=65535", *value)));
  }
  return static_cast<std::uint16_t>(*value);
}

core::Result<std::size_t, Rejection> parse_nonzero_count(std::string_view text) {
  const auto value = parse_count(text);
  if (!value) return value;
  if (*value == 0) return core::unexpected(Rejection("number would be zero for non-zero type"));
  return value;
}

core::Result<net::Url, Rejection> parse_absolute_url(std::string_view text) {
  if (!core::is_valid_utf8(text)) return core::unexpected(Rejection(kInvalidUtf8));
  auto url = net::Url::parse(text);
  if (!url) return core::unexpected(Rejection(url.error().message()));
  return std::move(*url);
}

core::Result<net::Url, Rejection> parse_agent_controller_url(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url) return url;
  if (url->scheme() != "http" && url->scheme() != "https") {
    return core::unexpected(Rejection(
        "The value of KESTRO_AGENT_CONTROLLER should be in the format: \"http[s]://HOST:PORT\". "
        "Got: " +
        url->href()));
  }
  return url;
}

core::Result<net::Host, std::string> parse_trusted_issuer_domain(std::string text) {
  auto host = net::parse_host(text, /*special=*/true);
  if (!host) {
    return core::unexpected("Invalid trusted issuer domain '" + text +
                            "': " + host.error().message() + ". Please provide a valid domain.");
  }
  return std::move(*host);
}

core::Result<bool, Rejection> parse_yes_no_word(std::string_view text) {
  const std::string lowered = ascii_lowercase(text);
  for (std::string_view word : {"y", "yes", "t", "true", "on", "1"}) {
    if (lowered == word) return true;
  }
  for (std::string_view word : {"n", "no", "f", "false", "off", "0"}) {
    if (lowered == word) return false;
  }
  return core::unexpected(Rejection("value was not a boolean"));
}

}  // namespace kestro::types
