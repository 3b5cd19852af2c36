#include "kestro/core/environment.hpp"

#include <cstdlib>
#include <string>

extern char** environ;

namespace kestro::core {

std::vector<std::string> ProcessEnvironment::entries() const {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const {
  // getenv cannot look up a name that holds NUL or "=".
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      name.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> FixedEnvironment::get(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& entry : entries_) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      found = entry.substr(name.size() + 1);
    }
  }
  return found;
}

const EnvironmentSource& process_environment() {
  static const ProcessEnvironment env;
  return env;
}

}  // namespace kestro::core
