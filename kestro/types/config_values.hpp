#pragma once

// The value types of the proxy configuration and the parsers that turn option texts into them.
// Every parser here is a pure function of its text (parse_termination_strategy also logs); a
// rejection carries the reason the command-line parser shows next to the option and value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kestro/core/log.hpp"
#include "kestro/core/result.hpp"
#include "kestro/net/url.hpp"

namespace kestro::types {

// The proxy's own log level; each maps to the logging facade's filter of the same name.
enum class LogLevel : std::uint8_t { Off, Trace, Debug, Info, Warn, Error };

enum class DeploymentModel : std::uint8_t {
  Vm,
  Kubernetes,
  EcsFargate,
  LambdaContainer,
  VirtualAppliance
};

// What the proxy does on SIGTERM.
enum class TerminationStrategy : std::uint8_t { Immediate, AwaitSigkill };

// Variant names, as the configuration dump writes them ("Info", "EcsFargate", "AwaitSigkill").
std::string_view variant_name(LogLevel level);
std::string_view variant_name(DeploymentModel model);
std::string_view variant_name(TerminationStrategy strategy);

// Command-line values ("info", "ecs_fargate"); the lists are in variant order.
std::string_view command_line_value(LogLevel level);
std::string_view command_line_value(DeploymentModel model);
std::span<const LogLevel> all_log_levels();
std::span<const DeploymentModel> all_deployment_models();

core::log::LevelFilter to_level_filter(LogLevel level);

// Matches the command-line values in variant order, ignoring ASCII case when asked.
std::optional<LogLevel> match_log_level(std::string_view text, bool ignore_case);
std::optional<DeploymentModel> match_deployment_model(std::string_view text, bool ignore_case);

// The from-text conversion of LogLevel: lower-cases the text and matches it exactly;
// fails with "Invalid log level '<lower-cased text>'".
core::Result<LogLevel> parse_log_level(std::string_view text);

// "sigkill" and "immediate" exactly; anything else warns and falls back to AwaitSigkill.
TerminationStrategy parse_termination_strategy(std::string text);

// An IP address and a port; written "a.b.c.d:port" or "[ipv6]:port".
struct SocketAddress {
  std::variant<net::Ipv4Address, net::Ipv6Address> ip;
  std::uint16_t port = 0;

  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Why a value parser refused a text: the reason shown after the option and value.
using Rejection = std::string;

// Four decimal numbers 0-255 joined by ".", no leading zeros.
// Rejects with "invalid IPv4 address syntax".
core::Result<net::Ipv4Address, Rejection> parse_ipv4_address(std::string_view text);
// "a.b.c.d:port" or "[ipv6]:port"; rejects with "invalid socket address syntax".
core::Result<SocketAddress, Rejection> parse_socket_address(std::string_view text);

// An optional "+" and decimal digits fitting in 64 bits.
core::Result<std::uint64_t, Rejection> parse_u64(std::string_view text);
// An unsigned machine word; on this target the same range as parse_u64.
core::Result<std::size_t, Rejection> parse_count(std::string_view text);
// A signed 64-bit decimal in 0..=65535.
core::Result<std::uint16_t, Rejection> parse_port(std::string_view text);
// A count that must not be 0.
core::Result<std::size_t, Rejection> parse_nonzero_count(std::string_view text);

// An absolute URL with the scheme http or https, kept in its serialised form. Rejects with the URL
// parser's message, or with a text naming KESTRO_AGENT_CONTROLLER for any other scheme.
core::Result<net::Url, Rejection> parse_agent_controller_url(std::string_view text);
// An absolute URL of any scheme; rejects with the URL parser's message.
core::Result<net::Url, Rejection> parse_absolute_url(std::string_view text);
// A domain, IPv4 or IPv6 host by the URL Standard's host parser. The failure is the complete
// message: "Invalid trusted issuer domain '<text>': <reason>. Please provide a valid domain."
core::Result<net::Host, std::string> parse_trusted_issuer_domain(std::string text);

// y/yes/t/true/on/1 and n/no/f/false/off/0, after lower-casing;
// rejects with "value was not a boolean".
core::Result<bool, Rejection> parse_yes_no_word(std::string_view text);

}  // namespace kestro::types
