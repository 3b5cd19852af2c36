#include "kestro/directive/environment.hpp"

#include "kestro/core/encoding.hpp"

namespace kestro::directive {

namespace {

template <class Keep>
EnvironmentSnapshot list(const core::EnvironmentSource& env, Keep keep) {
  EnvironmentSnapshot out;
  for (const auto& entry : env.entries()) {
    // The name may itself begin with "=" (hidden per-drive entries on some platforms), so the
    // split is at the first "=" after the first character.
    const std::size_t eq = entry.size() > 1 ? entry.find('=', 1) : std::string::npos;
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (!keep(name)) continue;
    out.insert_or_assign(std::move(name), entry.substr(eq + 1));
  }
  return out;
}

bool name_matches(const std::string& name, const RE2& pattern) {
  return core::is_valid_utf8(name) && RE2::PartialMatch(name, pattern);
}

}  // namespace

EnvironmentSnapshot environment_snapshot(const core::EnvironmentSource& env) {
  return list(env, [](const std::string&) { return true; });
}

EnvironmentSnapshot environment_snapshot_named(const std::vector<std::string>& names,
                                               const core::EnvironmentSource& env) {
  EnvironmentSnapshot out;
  for (const auto& name : names) {
    if (auto value = env.get(name)) out.insert_or_assign(name, std::move(*value));
  }
  return out;
}

EnvironmentSnapshot environment_snapshot_matching(const RE2& pattern,
                                                  const core::EnvironmentSource& env) {
  return list(env, [&pattern](const std::string& name) { return name_matches(name, pattern); });
}

EnvironmentSnapshot filter_matching_names(const EnvironmentSnapshot& snapshot, const RE2& pattern) {
  EnvironmentSnapshot out;
  for (const auto& [name, value] : snapshot) {
    if (name_matches(name, pattern)) out.emplace_hint(out.end(), name, value);
  }
  return out;
}

std::string anchored_name_pattern(std::string_view pattern) {
  std::string out = "\\A";
  out += pattern;
  out += "\\z";
  return out;
}

}  // namespace kestro::directive
