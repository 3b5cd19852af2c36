#pragma once

// Collect requests a directive carries (a ConfigMap entry, an HTTP header or body value, or any
// other request kept whole), ConfigMap paths and event severities.

#include <string>
#include <string_view>
#include <variant>

#include "kestro/core/result.hpp"
#include "kestro/json/content.hpp"
#include "kestro/json/error.hpp"
#include "kestro/types/http_data.hpp"
#include "nlohmann/json.hpp"

namespace kestro::json {
class Reader;
class ContentReader;
}  // namespace kestro::json

namespace kestro::directive {

// "name.key": the ConfigMap's name before the first ".", the entry's key after it.
struct ConfigMapPath {
  std::string name;
  std::string key;

  // Fails with "Paths must contain at least two segments separated by '.'".
  static core::Result<ConfigMapPath> parse(std::string_view text);
  std::string to_string() const { return name + "." + key; }

  friend bool operator==(const ConfigMapPath&, const ConfigMapPath&) = default;
};

// Internally tagged by "type" = "k8s.configmap"; one kind, ConfigMap {path}.
struct K8sCollectRequest {
  ConfigMapPath path;
  friend bool operator==(const K8sCollectRequest&, const K8sCollectRequest&) = default;
};

// A collect request of a kind this agent does not handle, kept as it came.
struct UnsupportedCollectRequest {
  nlohmann::json value;
  friend bool operator==(const UnsupportedCollectRequest&,
                         const UnsupportedCollectRequest&) = default;
};

using CollectRequest =
    std::variant<K8sCollectRequest, types::HttpCollectRequest, UnsupportedCollectRequest>;

// "K8s request for name.key".
std::string k8s_collect_request_text(const K8sCollectRequest& request);
// K8s: as above; Http: the request's structural form; Unsupported: "Unsupported request " + JSON.
std::string collect_request_text(const CollectRequest& request);

enum class EventSeverity { kInfo, kWarning, kError };
// "Info", "Warning" or "Error".
std::string_view event_severity_text(EventSeverity severity);

// ---- JSON forms ----

inline constexpr std::string_view kConfigMapPathExpected =
    "a string with segments delimited by '.', like 'name.key' or 'name.very.long.key'";

// A string parsed with ConfigMapPath::parse ("Couldn't convert <text> to valid ConfigMapPath:
// ...").
json::Result<ConfigMapPath> read_config_map_path(json::Reader& src);
json::Result<ConfigMapPath> read_config_map_path_buffered(json::ContentReader& src);

// The K8s request from an internally tagged value's tag and remaining members.
json::Result<K8sCollectRequest> read_k8s_collect_request(const json::Content& tag,
                                                         const json::Content& rest);

// One element of a collect list: buffered once, then tried as K8s, as HTTP, and else kept whole.
json::Result<CollectRequest> read_collect_request(json::Reader& src);
// The same trial on an element already buffered.
json::Result<CollectRequest> collect_request_from_buffered(const json::Content& element);

// "Info"/"info", "Warning"/"warning", "Error"/"error", or a one-member object with null.
json::Result<EventSeverity> read_event_severity(json::Reader& src);

}  // namespace kestro::directive
