#pragma once

// A throw-away MariaDB server for end-to-end tests: mariadbd on 127.0.0.1 at a free port, with an
// empty data directory in its own temporary directory. It skips the grant tables, so any user
// name is accepted without a password, and making the system tables (several seconds) is not
// needed: the server creates its storage on start. Stopped, with its directory removed, on
// destruction.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/testing/peers/server_process.hpp"

namespace kestro::testing::peers {

class MariadbServer {
 public:
  static constexpr const char* kServer = "/usr/sbin/mariadbd";
  static constexpr const char* kClient = "/usr/bin/mariadb";

  // Why the server cannot run on this machine (the missing program and its package), or nothing.
  static std::optional<std::string> unavailable_reason();
  // Starts the server and waits until it serves (at most 30 s).
  static core::Result<std::unique_ptr<MariadbServer>> start();

  int port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }
  // A user to connect as; with the grant tables skipped, any other name works as well.
  std::string user() const { return "root"; }
  const std::filesystem::path& directory() const { return directory_.path(); }

 private:
  MariadbServer() = default;

  // Declared before the process, so the directory is removed only after the server stopped.
  ScratchDirectory directory_;
  ServerProcess process_;
};

}  // namespace kestro::testing::peers
