#include "kestro/proxy/protocols/http/filters/query_parameters_injector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>

#include "kestro/core/log.hpp"
#include "kestro/net/form.hpp"
#include "kestro/proxy/protocols/http/http_headers/http_headers.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::http::filters::query_parameters_injector";

// The name of one "name=value" piece of an encoded query, form-decoded.
std::string decoded_name(std::string_view piece) {
  const auto pairs = net::form_urlencoded_parse(piece.substr(0, piece.find('=')));
  return pairs.empty() ? std::string() : pairs.front().first;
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

boost::asio::awaitable<void> QueryParametersInjector::process(shared::BaseContext& context,
                                                              WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "QueryParametersInjector filter start.");
  if (!context.directive) co_return;
  const auto* filters = http_inject_filters(*context.directive);
  if (filters == nullptr || filters->query_param_filters.empty()) {
    KESTRO_DEBUG(kTarget, "No HTTP query parameter injection in the directive.");
    co_return;
  }
  if (!message.request) co_return;

  // This filter logs no line of its own for a failed resolution.
  const auto resolved_filters = co_await injection_.resolve_http_filters(context, std::nullopt);
  if (!resolved_filters) co_return;

  auto& head = message.request->head;
  InjectionOutcome outcome;
  const auto parsed = boost::urls::parse_uri_reference(head.target());
  if (!parsed) {
    auto text =
        fmt::format("Could not parse URL for query replacement: {}", parsed.error().message());
    KESTRO_ERROR(kTarget, "{}", text);
    outcome.failed(std::move(text));
    std::move(outcome).record(context);
    KESTRO_DEBUG(kTarget, "QueryParametersInjector filter end.");
    co_return;
  }

  const std::string query =
      inject_query(parsed->encoded_query(), resolved_filters->query_param_filters);
  boost::urls::url uri(*parsed);
  const auto encoded = boost::urls::make_pct_string_view(query);
  if (!encoded) {
    auto text = fmt::format("Error replacing query parameters: {}", encoded.error().message());
    KESTRO_ERROR(kTarget, "{}", text);
    outcome.failed(std::move(text));
  } else {
    if (query.empty()) {
      uri.remove_query();
    } else {
      uri.set_encoded_query(*encoded);
    }
    // The old URI without its query: the log never sees a query value.
    KESTRO_INFO(kTarget, "Replacing URI Query Parameters for {}",
                std::string_view(http_headers::uri_without_query(*parsed).buffer()));
    head.target(uri.buffer());
    outcome.applied();
  }
  std::move(outcome).record(context);
  KESTRO_DEBUG(kTarget, "QueryParametersInjector filter end.");
}

}  // namespace kestro::proxy::protocols::http::filters
