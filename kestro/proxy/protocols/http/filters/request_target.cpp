#include "kestro/proxy/protocols/http/filters/request_target.hpp"

#include <boost/url/parse.hpp>

#include "kestro/proxy/protocols/shared/socket_text.hpp"

namespace kestro::proxy::protocols::http::filters {

std::optional<RequestTarget> parse_request_target(std::string_view target) {
  // A fragment is the client's alone and never part of what is forwarded.
  target = target.substr(0, target.find('#'));
  if (target == "*") {
    auto uri = boost::urls::parse_relative_ref(target);
    if (!uri) return std::nullopt;
    return RequestTarget{TargetForm::kAsterisk, *uri, {}};
  }
  if (target.starts_with('/')) {
    auto uri = boost::urls::parse_origin_form(target);
    if (!uri) return std::nullopt;
    return RequestTarget{TargetForm::kOrigin, *uri, {}};
  }
  // "h:1" reads as an absolute URI too (scheme "h", path "1"); only one with an authority is the
  // absolute form.
  if (auto uri = boost::urls::parse_absolute_uri(target); uri && uri->has_authority()) {
    return RequestTarget{TargetForm::kAbsolute, *uri, uri->authority()};
  }
  auto authority = boost::urls::parse_authority(target);
  if (!authority || authority->has_userinfo() || !authority->has_port()) return std::nullopt;
  return RequestTarget{TargetForm::kAuthority, {}, *authority};
}

std::optional<std::uint16_t> explicit_port(const boost::urls::authority_view& authority) {
  if (!authority.has_port()) return std::nullopt;
  return shared::parse_decimal_port(authority.port());
}

}  // namespace kestro::proxy::protocols::http::filters
