#pragma once

// What the rest of the agent proxy sees of its configuration: the process-wide holder, the
// built-in configurations, the effective log level and idle time-out (each setting has a
// deprecated twin), and the configuration's text form, a pretty-printed JSON object.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "kestro/core/log.hpp"
#include "kestro/types/config.hpp"

namespace kestro::types {

// The installed configuration, or, while none is installed, a newly built fallback (a separate
// one per call). The returned record never changes.
std::shared_ptr<const AgentProxyExternalArgs> current_agent_proxy_args();

// The installed configuration without a handle of its own, or null while none is installed: a
// plain atomic load, for a caller that only needs to know whether a record it holds is still the
// installed one (an installed record is never replaced or released).
const AgentProxyExternalArgs* installed_agent_proxy_args();

// Installs the process's configuration once; later calls change nothing and return false.
bool install_agent_proxy_args(AgentProxyExternalArgs args);

// A built-in configuration for the given deployment model.
AgentProxyExternalArgs default_agent_proxy_args(std::optional<DeploymentModel> model);

// The effective log filter from log_level and its deprecated twin; warns (target kestro_types)
// on every call when the deprecated one is set.
core::log::LevelFilter resolve_log_level(const AgentProxyExternalArgs& args);

// The effective HTTP idle time-out in seconds (3600 when neither option is set); warns on every
// call when the deprecated option is set.
std::uint64_t resolve_http_idle_timeout(const AgentProxyExternalArgs& args);

// The configuration dump: every field in field order, two-space indented JSON, no final newline.
std::string to_string(const AgentProxyExternalArgs& args);

}  // namespace kestro::types
