#pragma once

// The command line as records: the global options and the chosen subcommand.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kestro/types/config_values.hpp"

namespace kestro::cli {

struct CredentialsGetArgs {
  std::string client_id;
  std::optional<std::string> id_token;  // a secret: never logged as it is
  std::optional<std::string> resource_set_id;
  std::string server_workload_host;
  std::uint16_t server_workload_port = 0;
  // Comma-separated; split by the command, not by the parser.
  std::string credential_names = "TOKEN";

  friend bool operator==(const CredentialsGetArgs&, const CredentialsGetArgs&) = default;
};

// `credentials` holds its own subcommand; `get` is the only one.
struct CredentialsArgs {
  CredentialsGetArgs get;
  friend bool operator==(const CredentialsArgs&, const CredentialsArgs&) = default;
};

struct VersionCommand {
  friend bool operator==(const VersionCommand&, const VersionCommand&) = default;
};

using AgentCliCommand = std::variant<CredentialsArgs, VersionCommand>;

struct AgentCliArgs {
  std::optional<types::LogLevel> log_level;
  std::string stack_domain;
  std::optional<AgentCliCommand> command;

  friend bool operator==(const AgentCliArgs&, const AgentCliArgs&) = default;
};

}  // namespace kestro::cli
