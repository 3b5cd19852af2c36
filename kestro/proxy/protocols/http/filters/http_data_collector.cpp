#include "kestro/proxy/protocols/http/filters/http_data_collector.hpp"

#include <memory>
#include <variant>
#include <vector>

#include "kestro/core/log.hpp"
#include "kestro/proxy/protocols/http/http_body.hpp"
#include "kestro/proxy/protocols/shared/visible_ascii.hpp"
#include "kestro/types/http_data.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

constexpr std::string_view kTarget = HttpDataCollector::kLogTarget;

// RFC 9110 token characters.
bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> header_value_text(const HttpRequest& request, std::string_view name) {
  if (!is_header_name(name)) return std::nullopt;
  const auto it = request.head.find(name);
  if (it == request.head.end()) return std::nullopt;
  const std::string_view value = it->value();
  if (!shared::is_visible_ascii_text(value)) {
    KESTRO_WARN(kTarget,
                "HTTP header '{}' contains non-ascii characters, can't convert to string: {}", name,
                "failed to convert header to a str");
    return std::nullopt;
  }
  return std::string(value);
}

HttpDataCollector& HttpDataCollector::shared_instance() {
  static HttpDataCollector instance;
  return instance;
}

StepResult HttpDataCollector::process(shared::BaseContext& context, WorkloadMessage& message) {
  KESTRO_DEBUG(kTarget, "HttpDataCollector filter start.");
  if (!message.request) {
    KESTRO_DEBUG(kTarget, "No HTTP request in the workload message, skipping filter.");
    return StepResult::Continue();
  }
  if (!context.directive) {
    KESTRO_DEBUG(kTarget, "No directive in the context, skipping filter.");
    return StepResult::Continue();
  }
  if (!context.directive->server_workload.collect) {
    KESTRO_DEBUG(kTarget, "No collection request in server workload, skipping filter.");
    return StepResult::Continue();
  }
  return StepResult::Wait(collect(context, *message.request));
}

boost::asio::awaitable<void> HttpDataCollector::collect(shared::BaseContext& context,
                                                        HttpRequest& request) {
  // The body is read whenever there is a collect list, so that a body that cannot be used is
  // reported even when nothing names it. Nothing here changes the request, so the headers need
  // no copy.
  const std::optional<nlohmann::json> body =
      co_await read_json_body(request, request.head, context);

  const auto& collect = *context.directive->server_workload.collect;
  auto collected = std::make_shared<std::vector<types::CollectedHttpData>>();
  collected->reserve(collect.size());
  for (const auto& entry : collect) {
    const auto* http_request = std::get_if<types::HttpCollectRequest>(&entry);
    if (http_request == nullptr) continue;
    std::optional<std::string> value;
    if (const auto* header = std::get_if<types::HeaderAsText>(http_request)) {
      value = header_value_text(request, header->header_name);
    } else if (body) {
      const auto& path = std::get<types::BodyAsJson>(*http_request).path;
      value = json_body_value_at_path(*body, path);
      if (!value) {
        KESTRO_WARN(kTarget, "Couldn't find path '{}' in JSON body",
                    types::http_path_to_string(path));
      }
    }
    collected->push_back(types::collected_http_data_new(*http_request, std::move(value)));
  }
  context.collected_http_data = std::move(collected);
  KESTRO_DEBUG(kTarget, "HttpDataCollector filter end.");
}

}  // namespace kestro::proxy::protocols::http::filters
