#pragma once

// The Kubernetes assessment (log target kestro_assessment::kubernetes): the pod's service-account
// token and the ConfigMap values mounted as files, read from local files only. It never fails: a
// file that cannot be read is logged, then left out (the token) or reported as null (a value).

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/directive/collect.hpp"

namespace kestro::assessment::kubernetes {

inline constexpr std::string_view CONFIG_MAP_MOUNT_ROOT = "/mnt/agent-proxy/";
inline constexpr std::string_view SERVICE_ACCOUNT_TOKEN_PATH =
    "/var/run/secrets/kubernetes.io/serviceaccount/token";

// One value read from its file; none when the file could not be read.
struct ConfigMapValue {
  std::string name;
  std::string key;
  std::optional<std::string> value;

  friend bool operator==(const ConfigMapValue&, const ConfigMapValue&) = default;
};

// Where the files are; tests point both at a temporary directory.
struct KubernetesFiles {
  std::string config_map_mount_root = std::string(CONFIG_MAP_MOUNT_ROOT);
  std::string service_account_token_path = std::string(SERVICE_ACCOUNT_TOKEN_PATH);
};

// Why a ConfigMap name or key may not become a path component: empty, ".", "..", or holding "/",
// "\" or NUL (they come from the control plane's directives). None when it is acceptable.
std::optional<std::string> path_component_fault(std::string_view component);

// The whole file as UTF-8 text on the blocking pool; a failure is logged ("Couldn't read value at
// " + path + ": " + why, warn) and gives none.
boost::asio::awaitable<std::optional<std::string>> read_config_map_value(std::string path);

// One value per path, in order, read one after another from root + name + "/" + key. A name or
// key refused by path_component_fault is reported like an unreadable file.
boost::asio::awaitable<std::vector<ConfigMapValue>> read_config_map_values(
    std::vector<directive::ConfigMapPath> paths, std::string root);

// {"configmap": {name: {key: text or null}}, "serviceAccountToken": text}, each member only when
// it has something to say; null when neither has.
boost::asio::awaitable<nlohmann::json> get_kubernetes_assessment(
    std::optional<std::vector<directive::ConfigMapPath>> paths, KubernetesFiles files);
// The same with the default file locations.
boost::asio::awaitable<nlohmann::json> get_kubernetes_assessment(
    std::optional<std::vector<directive::ConfigMapPath>> paths);

}  // namespace kestro::assessment::kubernetes
