#include "kestro/directive/collect.hpp"

#include "fmt/format.h"
#include "kestro/json/content_reader.hpp"
#include "kestro/json/reader.hpp"

namespace kestro::directive {

core::Result<ConfigMapPath> ConfigMapPath::parse(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
    return core::fail("Paths must contain at least two segments separated by '.'");
  }
  return ConfigMapPath{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
}

std::string k8s_collect_request_text(const K8sCollectRequest& request) {
  return "K8s request for " + request.path.to_string();
}

std::string collect_request_text(const CollectRequest& request) {
  if (const auto* k8s = std::get_if<K8sCollectRequest>(&request)) {
    return k8s_collect_request_text(*k8s);
  }
  if (const auto* http = std::get_if<types::HttpCollectRequest>(&request)) {
    return types::http_collect_request_text(*http);
  }
  return "Unsupported request " + std::get<UnsupportedCollectRequest>(request).value.dump(
                                      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view event_severity_text(EventSeverity severity) {
  switch (severity) {
    case EventSeverity::kInfo:
      return "Info";
    case EventSeverity::kWarning:
      return "Warning";
    case EventSeverity::kError:
      break;
  }
  return "Error";
}

namespace {

constexpr std::string_view kK8sKinds[] = {"k8s.configmap"};
constexpr json::Field kConfigMapFields[] = {{"path", json::Presence::kRequired}};
constexpr json::RecordSpec kConfigMapSpec{
    "struct variant K8sCollectRequest::ConfigMap",
    "struct variant K8sCollectRequest::ConfigMap with 1 element", kConfigMapFields};

constexpr std::string_view kSeverityNames[] = {"Info",    "info",  "Warning",
                                               "warning", "Error", "error"};
constexpr json::EnumSpec kSeveritySpec{"enum EventSeverity", kSeverityNames};

template <class Source>
json::Result<ConfigMapPath> read_path(Source& src) {
  auto text = src.read_string(kConfigMapPathExpected);
  if (!text) {
    return core::unexpected(std::move(text).error());
  }
  auto path = ConfigMapPath::parse(*text);
  if (!path) {
    return core::unexpected(src.error(fmt::format("Couldn't convert {} to valid ConfigMapPath: {}",
                                                  *text, path.error().message())));
  }
  return std::move(*path);
}

}  // namespace

json::Result<ConfigMapPath> read_config_map_path(json::Reader& src) { return read_path(src); }

json::Result<ConfigMapPath> read_config_map_path_buffered(json::ContentReader& src) {
  return read_path(src);
}

json::Result<K8sCollectRequest> read_k8s_collect_request(const json::Content& tag,
                                                         const json::Content& rest) {
  auto kind = json::identify_variant(tag, kK8sKinds);
  if (!kind) {
    return core::unexpected(std::move(kind).error());
  }
  json::ContentReader reader(rest);
  K8sCollectRequest out;
  auto r = reader.read_record(kConfigMapSpec, [&](std::size_t) -> json::Result<void> {
    auto path = read_config_map_path_buffered(reader);
    if (!path) {
      return core::unexpected(std::move(path).error());
    }
    out.path = std::move(*path);
    return {};
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return out;
}

json::Result<CollectRequest> collect_request_from_buffered(const json::Content& element) {
  if (auto split = json::read_internally_tagged(element, "type",
                                                "internally tagged enum K8sCollectRequest")) {
    if (auto k8s = read_k8s_collect_request(split->tag, split->rest)) {
      return CollectRequest(*k8s);
    }
  }
  if (auto unchecked = types::read_http_collect_request_unchecked_buffered(element)) {
    if (auto http = types::validate_http_collect_request(std::move(*unchecked))) {
      return CollectRequest(std::move(*http));
    }
  }
  // Every value read from JSON text converts; nothing is left for the final failure
  // ("data did not match any variant of untagged enum CollectRequest").
  return CollectRequest(UnsupportedCollectRequest{json::json_value_from_buffered(element)});
}

json::Result<CollectRequest> read_collect_request(json::Reader& src) {
  auto element = json::buffer_json_content(src);
  if (!element) {
    return core::unexpected(std::move(element).error());
  }
  return collect_request_from_buffered(*element);
}

json::Result<EventSeverity> read_event_severity(json::Reader& src) {
  auto index = src.read_unit_enum(kSeveritySpec);
  if (!index) {
    return core::unexpected(std::move(index).error());
  }
  return static_cast<EventSeverity>(*index / 2);
}

}  // namespace kestro::directive
