#pragma once

// The command-line program's logger: one line per record on standard error, its level from the
// command line alone, and the libraries under the road capped at warn whatever that level is.

#include <array>
#include <string_view>

#include "kestro/core/log.hpp"
#include "kestro/types/config_values.hpp"

namespace kestro::cli {

// The log targets of the six library roles held at warn in both directions.
inline constexpr std::array<std::string_view, 6> kCappedLibraryTargets = {
    // HTTP/2: gRPC's own lines (its HTTP/2 transport among them), routed into the facade.
    "grpc",
    // HTTP messages: header and status handling of the networking library.
    "kestro_net::headers",
    // HTTP utility: body charset decoding and form encoding.
    "kestro_net::charset",
    // HTTP client.
    "kestro_net::http_client",
    // TLS.
    "kestro_net::tls",
    // Service middleware: the call layers under the agent-service client.
    "kestro_controlplane::cusp_commander_transport",
};

// An absent level is info.
core::log::LevelFilter logger_level(const std::optional<types::LogLevel>& level);

// The default directive at `level` and the six caps at warn.
core::log::TargetFilter cli_log_filter(core::log::LevelFilter level);

// Installs the standard-error logger with that filter; a second installation stops the process
// (status 101).
void init_logging(core::log::LevelFilter level);

}  // namespace kestro::cli
