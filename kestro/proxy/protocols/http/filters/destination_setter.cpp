#include "kestro/proxy/protocols/http/filters/destination_setter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/http_headers/field_walk.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"
#include "kestro/proxy/protocols/shared/visible_ascii.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::destination_setter";
constexpr std::string_view kDefaultScheme = "http";
constexpr std::string_view kTunnelScheme = "https";

std::uint16_t default_port_for(std::optional<std::uint16_t> explicit_port,
                               std::string_view scheme) {
  if (explicit_port) return *explicit_port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  KESTRO_WARN(kTarget, "Scheme other than HTTP or HTTPS found: {}. Using port 80.", scheme);
  return 80;
}

// The request cannot go on toward a destination: the client gets 400 and the event the reason.
// `reason` never holds header bytes, so it is safe to log.
void refuse(std::string_view reason, shared::BaseContext& context, WorkloadMessage& message) {
  std::string error = fmt::format("Invalid destination: {}", reason);
  KESTRO_WARN(kTarget, "{}", error);
  context.set_error(std::move(error), directive::EventSeverity::kError);
  respond_with_status(400, std::string(), context, message);
}

}  // namespace

DestinationSetter& DestinationSetter::shared_instance() {
  static DestinationSetter instance;
  return instance;
}

StepResult DestinationSetter::process(shared::BaseContext& context, WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "DestinationSetter filter start.");
  if (!message.request) return StepResult::Continue();
  auto& head = message.request->head;

  const auto host_field = http_headers::first_field_value(head, beast_http::field::host);
  if (!host_field) {
    refuse("no Host header", context, message);
    return StepResult::Continue();
  }
  const std::string_view host_text = *host_field;
  if (!shared::is_visible_ascii_text(host_text)) {
    refuse("Host header value is not visible ASCII", context, message);
    return StepResult::Continue();
  }
  const auto& target = context.target.of(head.target());
  if (!target) {
    refuse("request target is not a URI", context, message);
    return StepResult::Continue();
  }
  if (target->form == shared::TargetForm::kAuthority &&
      head.method() != beast_http::verb::connect) {
    refuse("request target in authority form has no path", context, message);
    return StepResult::Continue();
  }
  if (target->form == shared::TargetForm::kAsterisk) {
    refuse("request target in asterisk form has no path", context, message);
    return StepResult::Continue();
  }

  // Views a constant, the target's reading (which stays until the composed text is read) or
  // `lowered_scheme`.
  std::string_view scheme;
  std::string lowered_scheme;
  // Views the tunnel's host, the Host text or the reading's split of it, all of which outlive
  // the composing.
  std::string_view host;
  bool ipv6 = false;
  std::uint16_t port = 0;
  if (context.tunnel_port && context.server_workload_host) {
    // A request read from a decrypted tunnel goes where the client opened the tunnel to, over
    // TLS as the client believes it is speaking: never in clear text and never to another port.
    // The tunnel's host check has held its Host to that host and port.
    scheme = kTunnelScheme;
    host = *context.server_workload_host;
    port = *context.tunnel_port;
    // The tunnel's host is a name or an IP address: only an IPv6 one holds a colon.
    ipv6 = host.find(':') != std::string_view::npos;
  } else {
    // Schemes are case-insensitive; the composed URI writes them in lower case.
    if (target->form == shared::TargetForm::kAbsolute) {
      scheme = target->scheme;
      if (std::any_of(scheme.begin(), scheme.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        lowered_scheme.assign(scheme);
        for (char& c : lowered_scheme) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        scheme = lowered_scheme;
      }
    } else {
      KESTRO_WARN(kTarget, "Unable to get a URI scheme from the request. Defaulting to: {}.",
                  kDefaultScheme);
      scheme = kDefaultScheme;
    }
    if (const auto& split = context.target.host_of(host_text)) {
      // A successful split gives a host name (in lower case) or an IP address: only an IPv6 one
      // holds a colon.
      ipv6 = split->host.find(':') != std::string::npos;
      host = split->host;
      port = split->port ? *split->port
                         : default_port_for(shared::explicit_port(target->authority), scheme);
    } else {
      host = host_text;
      port = default_port_for(shared::explicit_port(target->authority), scheme);
    }
  }

  if (context.directive) {
    if (const auto& endpoint = context.directive->server_workload.service_endpoint) {
      scheme = endpoint->tls ? "https" : "http";
      port = endpoint->port;
    }
  }

  // Written piece by piece into one string: this runs for every request.
  std::array<char, 8> port_digits;
  const auto port_end = std::to_chars(port_digits.data(), port_digits.data() + port_digits.size(),
                                      static_cast<unsigned>(port))
                            .ptr;
  const std::string_view port_text(port_digits.data(),
                                   static_cast<std::size_t>(port_end - port_digits.data()));
  // A scratch of the worker's: the target reading and the head each keep a copy of their own.
  thread_local std::string composed;
  composed.clear();
  composed.reserve(scheme.size() + 3 + host.size() + 3 + port_text.size() + target->path.size() +
                   (target->query ? target->query->size() + 1 : 0));
  composed.append(scheme).append("://");
  const std::size_t authority_at = composed.size();
  if (ipv6) {
    composed.append("[").append(host).append("]:");
  } else {
    composed.append(host).append(":");
  }
  composed.append(port_text);
  const std::size_t authority_size = composed.size() - authority_at;
  // The path and query as the client wrote them; CONNECT's authority form has none.
  composed.append(target->path);
  if (target->query) {
    composed.push_back('?');
    composed.append(*target->query);
  }
  const std::string_view authority =
      std::string_view(composed).substr(authority_at, authority_size);
  // The host must stay the host: a Host text that brings its own delimiters ("a:1:2", "h/x?",
  // "user@h", an empty one) does not name one destination.
  // From here `target` reads the composed text.
  const auto& uri = context.target.of(composed);
  if (!uri || uri->form != shared::TargetForm::kAbsolute || uri->authority.userinfo ||
      uri->authority.host.empty() || uri->authority.text != authority) {
    refuse("Host header value does not form a URI", context, message);
    return StepResult::Continue();
  }
  KESTRO_DEBUG(kTarget, "Updated Destination URI: {}", shared::RecordedUri::of(uri).buffer());
  // Beast writes a target into a new allocation, even the one it holds: an absolute-form
  // target that names its Host and port is already the destination.
  if (head.target() != composed) head.target(composed);
  KESTRO_DEBUG(kTarget, "DestinationSetter filter end.");
  return StepResult::Continue();
}

}  // namespace kestro::proxy::protocols::http::filters
