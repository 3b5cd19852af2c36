#pragma once

// A throw-away key-value server for end-to-end tests: redis-server on 127.0.0.1 at a free port,
// in its own temporary directory, keeping nothing on disk, stopped with its directory removed on
// destruction.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/testing/peers/server_process.hpp"

namespace kestro::testing::peers {

class RedisServer {
 public:
  static constexpr const char* kServer = "/usr/bin/redis-server";
  static constexpr const char* kClient = "/usr/bin/redis-cli";

  // Why the server cannot run on this machine (the missing program and its package), or nothing.
  static std::optional<std::string> unavailable_reason();
  // Starts the server and waits until it serves (at most 30 s).
  static core::Result<std::unique_ptr<RedisServer>> start();

  int port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }
  const std::filesystem::path& directory() const { return directory_.path(); }

 private:
  RedisServer() = default;

  // Declared before the process, so the directory is removed only after the server stopped.
  ScratchDirectory directory_;
  ServerProcess process_;
};

}  // namespace kestro::testing::peers
