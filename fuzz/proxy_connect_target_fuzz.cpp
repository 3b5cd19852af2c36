// The target of a CONNECT request from a client workload, and split_host_port, which reads any
// host[:port] text a client sends (Host values, CONNECT targets).
//
// Input: the request target of a CONNECT, as the client wrote it. It goes through
// requested_host (the host the request asks for) and the CONNECT handling with an upgrader that
// only records the tunnel it is asked for; split_host_port reads the same text.
//
// Checked, for CONNECT: the answer is 200 with a takeover exactly when the target is an
// authority with a host and a decimal port of at most 65535 (user information before the host is
// tolerated and not used), and 400 without one otherwise; a tunnel is asked for once, for the
// requested host and that port (an IPv6 literal without brackets, in standard form); a target that
// split_host_port reads as a host with a port (written without '+') is always accepted, for the
// host that split gives (also one that begins like a dotted quad, "10.0.0.1.nip.io:443", which
// Boost.URL 1.81 alone refuses). For
// split_host_port: a failure says which part is wrong; a success gives a host that is a valid name
// in lower case or an IP address in standard form, and writing host and port back (IPv6 in
// brackets when a port follows) splits to the same value.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/core/runtime.hpp"
#include "kestro/net/ip_address.hpp"
#include "kestro/proxy/protocols/http/connect.hpp"
#include "kestro/proxy/protocols/http/request_service.hpp"
#include "kestro/proxy/protocols/shared/host_text.hpp"

namespace {

namespace asio = boost::asio;
namespace engine = kestro::proxy::protocols::http;
namespace shared = kestro::proxy::protocols::shared;

// The line of a failed check goes to stderr, so that a finding says which one it broke.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
  std::abort();
}

class NoTakeover final : public engine::ConnectionTakeover {
 public:
  void take_over(shared::ProxyStream /*stream*/,
                 std::shared_ptr<shared::TunnelStop> /*stop*/) override {}
};

// Records what the CONNECT handling asks for; starts nothing.
class RecordingUpgrader final : public engine::ConnectionUpgrading {
 public:
  explicit RecordingUpgrader(std::optional<engine::TunnelTarget>& asked) : asked_(asked) {}

  std::unique_ptr<engine::ConnectionTakeover> upgrade_on(
      engine::TunnelTarget target, shared::SteeringMode /*steering_mode*/) override {
    check(!asked_.has_value());
    asked_ = std::move(target);
    return std::make_unique<NoTakeover>();
  }

 private:
  std::optional<engine::TunnelTarget>& asked_;
};

bool is_decimal_port(std::string_view text) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return false;
  }
  return true;
}

// `text` with its letters in lower case, an escape's digits as written: how host names compare.
std::string lowered_host(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '%') {
      i += 2;
    } else if (out[i] >= 'A' && out[i] <= 'Z') {
      out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
  }
  return out;
}

// An IPv6 address is read in brackets only with a port, and bare only without one.
std::string written_back(const shared::HostPort& split) {
  if (!split.port) return split.host;
  const bool ipv6 = split.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + split.host + "]" : split.host) + ":" + std::to_string(*split.port);
}

void check_split(std::string_view text) {
  const auto split = shared::split_host_port(text);
  if (!split) {
    const std::string& message = split.error().message();
    check(message.starts_with("Invalid hostname: ") || message.starts_with("Invalid host: "));
    return;
  }
  check(!split->host.empty());
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(split->host, ec);
  if (!ec) {
    check(kestro::net::ip_address_text(address) == split->host);
  } else {
    check(split->host.size() <= 253);
    check(split->host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") ==
          std::string::npos);
  }
  const auto again = shared::split_host_port(written_back(*split));
  check(again.has_value() && *again == *split);
}

void check_connect(std::string_view target) {
  engine::HttpRequest request;
  request.head.method(boost::beast::http::verb::connect);
  request.head.target(target);
  request.head.version(11);
  const engine::ConnectionValues values;
  const auto host = engine::requested_host(request, values);

  std::optional<engine::TunnelTarget> asked;
  const asio::ip::tcp::endpoint client(asio::ip::make_address_v4("10.0.0.5"), 50000);
  asio::io_context io;
  const auto response = kestro::core::run_task(
      io, engine::ConnectMethodHandler().handle_connect_method(
              std::move(request), std::make_unique<RecordingUpgrader>(asked), client,
              host.value_or(std::string()), shared::SteeringMode::Explicit));

  const unsigned status = response.head.result_int();
  check(status == 200 || status == 400);
  check(response.body.bytes().empty());
  if (status == 400) {
    check(!asked && !response.takeover);
  } else {
    check(asked && response.takeover);
    check(host && !host->empty() && asked->host == *host);
    check(asked->client_socket_addr == client);
    // The target is the host, a colon and the port, after user information if any (which the
    // tunnel does not use). The host is as written with its letters in lower case, but for an
    // IPv6 literal, which the tunnel holds as the address in standard form without its brackets,
    // and any other bracketed text, which it holds as written.
    std::string_view rest = target;
    // Neither a host nor a port holds an '@': the first one ends the user information.
    if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
    }
    std::size_t written = host->size();
    if (rest.starts_with('[') && !host->starts_with('[')) {
      written = rest.find(']') + 1;
      check(written > 1);
      boost::system::error_code ec;
      const auto address = asio::ip::make_address_v6(std::string(rest.substr(1, written - 2)), ec);
      check(!ec && kestro::net::ip_address_text(address) == *host);
    } else if (rest.starts_with('[')) {
      check(rest.substr(0, host->size()) == *host);
    } else {
      check(lowered_host(rest.substr(0, host->size())) == *host);
    }
    check(rest.size() > written + 1 && rest[written] == ':');
    const std::string_view port = rest.substr(written + 1);
    check(is_decimal_port(port));
    check(std::stoul(std::string(port)) == asked->port);
  }

  const auto split = shared::split_host_port(target);
  if (split && split->port && target.find('+') == std::string_view::npos) {
    check(status == 200);
    // The tunnel names the host as a Host header's split does, an IPv6 address included.
    check(asked->host == split->host);
    check(asked->port == *split->port);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_split(text);
  check_connect(text);
  return 0;
}
