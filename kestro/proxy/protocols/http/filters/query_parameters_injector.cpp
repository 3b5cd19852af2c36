#include "kestro/proxy/protocols/http/filters/query_parameters_injector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kestro/core/log.hpp"
#include "kestro/net/form.hpp"
#include "kestro/net/url.hpp"
#include "kestro/proxy/protocols/shared/request_target.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = QueryParametersInjector::kLogTarget;

// The name of one "name=value" piece of an encoded query, form-decoded.
std::string decoded_name(std::string_view piece) {
  const auto pairs = net::form_urlencoded_parse(piece.substr(0, piece.find('=')));
  return pairs.empty() ? std::string() : pairs.front().first;
}

// Whether the URL Standard's reading of an absolute target kept the host that the target names:
// "http:///p" has no host, yet a special URL reads "p" as one.
bool keeps_host(const net::Url& url, std::string_view written_host) {
  if (!url.host()) return false;
  if (written_host.empty()) return url.host()->kind() == net::Host::Kind::Empty;
  const auto host = net::parse_host(written_host, url.is_special());
  return host && *host == *url.host();
}

// The URL Standard's reading of the target, which says whether it names a host and how that host
// and the rest of the authority are written (`written`, the whole target; `target` was read from
// it without the fragment).
core::Result<net::Url> read_url(const shared::RequestTarget& target, std::string_view written) {
  if (target.form == shared::TargetForm::kAbsolute) {
    auto url = net::Url::parse(written);
    if (!url) return url;
    if (!keeps_host(*url, target.authority.host)) {
      return core::fail("the host does not read as the request target's");
    }
    return url;
  }
  if (target.form == shared::TargetForm::kOrigin) {
    // An origin-form target has no authority of its own; a stand-in one lets it be read by the
    // same rules. A path "//x" stays a path after an authority.
    return net::Url::parse("http://h" + std::string(written));
  }
  return core::fail("not an absolute or origin-form request target");
}

// The target with `query` in place of the client's: the URL Standard's scheme and authority
// (lower-cased, the scheme's default port dropped) for the absolute form, then the path, and the
// fragment if any, exactly as the client wrote them.
std::string with_query(const shared::RequestTarget& target, const net::Url& url,
                       std::string_view query, std::string_view written) {
  std::string out;
  if (target.form == shared::TargetForm::kAbsolute) {
    out = url.scheme() + "://";
    if (!url.username().empty() || !url.password().empty()) {
      out += url.username();
      if (!url.password().empty()) out += ':' + url.password();
      out += '@';
    }
    out += url.host_str();
    if (url.port()) out += ':' + std::to_string(*url.port());
  }
  out += target.path;
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  if (const auto hash = written.find('#'); hash != std::string_view::npos) {
    out += written.substr(hash);
  }
  return out;
}

}  // namespace

std::string inject_query(std::string_view query,
                         const std::vector<types::QueryParamFilter>& filters) {
  // Later filters of a name replace or remove what earlier ones of that name injected.
  std::vector<const types::QueryParamFilter*> injected;
  for (const auto& filter : filters) {
    std::erase_if(injected, [&](const types::QueryParamFilter* earlier) {
      return earlier->param_name == filter.param_name;
    });
    if (filter.action == types::InjectAction::kReplace) injected.push_back(&filter);
  }

  std::string out;
  for (const auto* filter : injected) {
    if (!out.empty()) out += '&';
    net::append_form_urlencoded(out, filter->param_name);
    out += '=';
    net::append_form_urlencoded(out, filter->param_value);
  }
  // The client's own pairs keep their order and their bytes.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::string name = decoded_name(piece);
    const bool named = std::any_of(filters.begin(), filters.end(),
                                   [&](const auto& filter) { return filter.param_name == name; });
    if (named) continue;
    if (!out.empty()) out += '&';
    out += piece;
  }
  return out;
}

StepResult QueryParametersInjector::process(shared::BaseContext& context,
                                            WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "QueryParametersInjector filter start.");
  if (!context.directive) return StepResult::Continue();
  const auto* filters = http_inject_filters(*context.directive);
  if (filters == nullptr || filters->query_param_filters.empty()) {
    KESTRO_DEBUG(kTarget, "No HTTP query parameter injection in the directive.");
    return StepResult::Continue();
  }
  if (!message.request) return StepResult::Continue();
  return StepResult::Wait(inject(context, message));
}

boost::asio::awaitable<void> QueryParametersInjector::inject(shared::BaseContext& context,
                                                             WorkloadMessage& message) {
  // This filter logs no line of its own for a failed resolution.
  const auto resolved_filters = co_await injection_.resolve_http_filters(context, std::nullopt);
  if (!resolved_filters) co_return;

  auto& head = message.request->head;
  InjectionOutcome outcome;
  // A copy: what is read from it is still needed after the target is replaced.
  const std::string old_target(head.target());
  const auto target = shared::parse_request_target(old_target);
  auto url = target ? read_url(*target, old_target)
                    : core::Result<net::Url>(core::fail("not a request target"));
  if (!url) {
    auto text = fmt::format("Could not parse URL for query replacement: {}", url.error().message());
    KESTRO_ERROR(kTarget, "{}", text);
    outcome.failed(std::move(text));
    std::move(outcome).record(context);
    KESTRO_DEBUG(kTarget, "QueryParametersInjector filter end.");
    co_return;
  }

  const std::string query =
      inject_query(target->query.value_or(""), resolved_filters->query_param_filters);
  std::string new_target = with_query(*target, *url, query, old_target);
  // What the later filters and forwarding read must read as the same kind of target.
  const auto reread = shared::parse_request_target(new_target);
  if (!reread || reread->form != target->form) {
    std::string text =
        "Error replacing query parameters: the rewritten URI is not a request target";
    KESTRO_ERROR(kTarget, "{}", text);
    outcome.failed(std::move(text));
  } else {
    // The old URI without its query, nor the user information of its authority: the log never
    // sees a query value or a credential.
    KESTRO_INFO(kTarget, "Replacing URI Query Parameters for {}",
                shared::RecordedUri::of(target).buffer());
    head.target(new_target);
    outcome.applied();
  }
  std::move(outcome).record(context);
  KESTRO_DEBUG(kTarget, "QueryParametersInjector filter end.");
}

}  // namespace kestro::proxy::protocols::http::filters
