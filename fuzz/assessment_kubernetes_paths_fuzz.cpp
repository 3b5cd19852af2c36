// The Kubernetes assessment's path guard: ConfigMap names and keys come from the control plane's
// directives ("name.key") and become path components below the mount root. path_component_fault
// decides which may; read_config_map_values and get_kubernetes_assessment read the files.
//
// Input: lines, each one ConfigMap path; a line holding a tab is a name and key split at the tab
// (reaching the guard with names that "name.key" cannot give, such as ".."), any other line goes
// through ConfigMapPath::parse. At most 32 paths per input. The files are in a temporary folder
// made once: a mount root with a few values, and a secret beside the root that no path may reach.
//
// Checked: an accepted component is never empty, ".", "..", and never holds "/", "\" or NUL, and
// every refused one is one of those; each path gives one value in order, with its name and key; a
// value is read only when both components are accepted, and is then the content of that file
// inside the mount root (never the secret); the assessment's "configmap" agrees with the values.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/assessment/kubernetes.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/directive/collect.hpp"

namespace {

namespace fs = std::filesystem;
namespace k8s = kestro::assessment::kubernetes;
using kestro::directive::ConfigMapPath;

constexpr std::size_t kMaxPaths = 32;
constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-MOUNT";
constexpr std::string_view kToken = "service-account-token";

struct Files {
  fs::path dir;
  k8s::KubernetesFiles locations;
  // Relative to the mount root: "name/key" -> content.
  std::map<std::string, std::string> values;
};

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

const Files& files() {
  static const Files* made = [] {
    auto* f = new Files;
    std::string pattern = (fs::temp_directory_path() / "kestro-k8s-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    f->dir = pattern;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(files().dir, ignored);
    });
    const fs::path mount = f->dir / "mnt";
    f->values = {{"app/mode", "production"},
                 {"app/k.x", "dotted key\n"},
                 {"app/..x", "dots first"},
                 {"db/host", "db.internal"},
                 {"db/empty", ""}};
    for (const auto& [relative, content] : f->values) write_file(mount / relative, content);
    write_file(mount / "app/latin1", "caf\xE9");  // not UTF-8: read as unreadable
    write_file(f->dir / "secret", kSecret);
    write_file(mount / "secret", kSecret);  // a file where a folder is expected
    write_file(f->dir / "token", kToken);
    f->locations.config_map_mount_root = mount.string() + "/";
    f->locations.service_account_token_path = (f->dir / "token").string();
    return f;
  }();
  return *made;
}

bool must_refuse(std::string_view component) {
  return component.empty() || component == "." || component == ".." ||
         component.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

void check_component(std::string_view component) {
  const auto fault = k8s::path_component_fault(component);
  if (fault.has_value() != must_refuse(component)) std::abort();
  if (fault && fault->empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Files& f = files();

  std::vector<ConfigMapPath> paths;
  std::size_t start = 0;
  while (start <= text.size() && paths.size() < kMaxPaths) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    check_component(line);
    if (const std::size_t tab = line.find('\t'); tab != std::string_view::npos) {
      paths.push_back(
          ConfigMapPath{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    } else if (auto parsed = ConfigMapPath::parse(line)) {
      if (parsed->name.find('.') != std::string::npos) std::abort();
      paths.push_back(std::move(*parsed));
    }
  }
  for (const auto& path : paths) {
    check_component(path.name);
    check_component(path.key);
  }

  static boost::asio::io_context io;
  const auto values = kestro::core::run_task(
      io, k8s::read_config_map_values(paths, f.locations.config_map_mount_root));
  if (values.size() != paths.size()) std::abort();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& value = values[i];
    if (value.name != paths[i].name || value.key != paths[i].key) std::abort();
    if (!value.value) continue;
    if (must_refuse(value.name) || must_refuse(value.key)) std::abort();
    if (*value.value == kSecret) std::abort();
    const auto known = f.values.find(value.name + "/" + value.key);
    if (known == f.values.end() || known->second != *value.value) std::abort();
  }

  const auto assessment =
      kestro::core::run_task(io, k8s::get_kubernetes_assessment(paths, f.locations));
  if (!assessment.is_object() || assessment.value("serviceAccountToken", "") != kToken)
    std::abort();
  if (!paths.empty()) {
    const auto& config_map = assessment.at("configmap");
    for (const auto& value : values) {
      const auto& entry = config_map.at(value.name).at(value.key);
      // A later path of the same name and key decides; each one read the same file.
      if (value.value ? entry != *value.value : !entry.is_null()) std::abort();
    }
  } else if (assessment.contains("configmap")) {
    std::abort();
  }
  return 0;
}
