#include "kestro/assessment/kubernetes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "kestro/assessment/host/blocking_task.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"
#include "kestro/core/result.hpp"

namespace kestro::assessment::kubernetes {

namespace {

constexpr std::string_view kTarget = "kestro_assessment::kubernetes";

// Blocking: the whole file as UTF-8 text.
core::Result<std::string> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(std::error_code(errno, std::system_category()).message());
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return core::fail(std::error_code(error, std::system_category()).message());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::is_valid_utf8(out)) return core::fail("stream did not contain valid UTF-8");
  return out;
}

boost::asio::awaitable<core::Result<std::string>> read_text_file_async(std::string path) {
  core::Result<std::string> text = core::fail("background task failed");
  std::function<void()> work = [&text, &path] { text = read_text_file(path); };
  auto ran = co_await run_blocking_task(std::move(work));
  if (!ran) co_return core::fail("background task failed");
  co_return text;
}

}  // namespace

std::optional<std::string> path_component_fault(std::string_view component) {
  if (component.empty()) return "empty path component";
  if (component == "." || component == "..") return "path component refers to a directory";
  if (component.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return "path component holds a separator or NUL";
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> read_config_map_value(std::string path) {
  auto text = co_await read_text_file_async(path);
  if (!text) {
    KESTRO_WARN(kTarget, "Couldn't read value at {}: {}", path, text.error().message());
    co_return std::nullopt;
  }
  co_return std::move(*text);
}

boost::asio::awaitable<std::vector<ConfigMapValue>> read_config_map_values(
    std::vector<directive::ConfigMapPath> paths, std::string root) {
  std::vector<ConfigMapValue> out;
  out.reserve(paths.size());
  for (auto& path : paths) {
    const std::string file = root + path.name + "/" + path.key;
    std::optional<std::string> value;
    // Names and keys come from directives: one that could leave the mount root is refused.
    auto fault = path_component_fault(path.name);
    if (!fault) fault = path_component_fault(path.key);
    if (fault) {
      KESTRO_WARN(kTarget, "Couldn't read value at {}: {}", file, *fault);
    } else {
      value = co_await read_config_map_value(file);
    }
    out.push_back(ConfigMapValue{std::move(path.name), std::move(path.key), std::move(value)});
  }
  co_return out;
}

boost::asio::awaitable<nlohmann::json> get_kubernetes_assessment(
    std::optional<std::vector<directive::ConfigMapPath>> paths, KubernetesFiles files) {
  KESTRO_DEBUG(kTarget, "Getting Kubernetes assessment.");
  nlohmann::json out = nlohmann::json::object();
  if (paths) {
    auto values = co_await read_config_map_values(std::move(*paths), files.config_map_mount_root);
    nlohmann::json config_map = nlohmann::json::object();
    for (auto& value : values) {
      nlohmann::json converted = value.value ? nlohmann::json(std::move(*value.value)) : nullptr;
      config_map[value.name][value.key] = std::move(converted);
    }
    if (!config_map.empty()) out["configmap"] = std::move(config_map);
  }
  auto token = co_await read_text_file_async(files.service_account_token_path);
  if (token) {
    out["serviceAccountToken"] = std::move(*token);
  } else {
    KESTRO_WARN(kTarget, "Unable to get Kubernetes assessment: {}", token.error().message());
  }
  KESTRO_DEBUG(kTarget, "Finished getting Kubernetes assessment.");
  if (out.empty()) co_return nullptr;
  co_return out;
}

// Not a coroutine: the default locations are built here, outside any co_await.
boost::asio::awaitable<nlohmann::json> get_kubernetes_assessment(
    std::optional<std::vector<directive::ConfigMapPath>> paths) {
  return get_kubernetes_assessment(std::move(paths), KubernetesFiles{});
}

}  // namespace kestro::assessment::kubernetes
