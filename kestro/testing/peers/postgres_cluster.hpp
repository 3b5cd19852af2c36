#pragma once

// A throw-away PostgreSQL 15 cluster for end-to-end tests: a fresh data directory made by initdb
// in its own temporary directory, with password-less ("trust") authentication for local and
// loopback clients and SSL off, served by postgres on 127.0.0.1 at a free port. When this process
// is root (as in CI), initdb and postgres, which refuse to run as root, run as the system account
// "postgres". Stopped, with its directory removed, on destruction.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/testing/peers/server_process.hpp"

namespace kestro::testing::peers {

class PostgresCluster {
 public:
  static constexpr const char* kBinDirectory = "/usr/lib/postgresql/15/bin";
  static constexpr const char* kClient = "/usr/bin/psql";

  // Why a cluster cannot run on this machine (a missing program and its package, or the missing
  // account to run it as), or nothing.
  static std::optional<std::string> unavailable_reason();
  // Makes the cluster and waits until it serves (at most 30 s).
  static core::Result<std::unique_ptr<PostgresCluster>> start();

  int port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }
  // The superuser to connect as, without a password.
  const std::string& user() const { return user_; }
  // A database that every cluster has.
  std::string database() const { return "postgres"; }
  // Also the directory of the server's Unix socket.
  const std::filesystem::path& directory() const { return directory_.path(); }

 private:
  PostgresCluster() = default;

  std::string user_ = "kestro";
  // Declared before the process, so the directory is removed only after the server stopped.
  ScratchDirectory directory_;
  ServerProcess process_;
};

}  // namespace kestro::testing::peers
