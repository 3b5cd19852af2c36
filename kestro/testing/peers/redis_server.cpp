#include "kestro/testing/peers/redis_server.hpp"

namespace kestro::testing::peers {

std::optional<std::string> RedisServer::unavailable_reason() {
  return missing_program(kServer, "redis-server");
}

core::Result<std::unique_ptr<RedisServer>> RedisServer::start() {
  if (auto reason = unavailable_reason()) {
    return core::fail(*reason);
  }
  std::unique_ptr<RedisServer> server(new RedisServer());
  KESTRO_ASSIGN_OR_RETURN(server->directory_, ScratchDirectory::create("redis", std::nullopt));
  const std::filesystem::path dir = server->directory_.path();
  // Port 0 would mean "no TCP listener" to this server, so it gets a port that was free.
  auto command = [&dir](int port) {
    return ChildCommand{.program = kServer,
                        .arguments = {"--port", std::to_string(port), "--bind", "127.0.0.1",
                                      "--save", "", "--appendonly", "no", "--dir", dir.string(),
                                      "--daemonize", "no", "--logfile", ""},
                        .log = dir / "server.log",
                        .working_directory = dir,
                        .account = std::nullopt,
                        .stop_signal = SIGTERM};
  };
  KESTRO_ASSIGN_OR_RETURN(server->process_,
                          ServerProcess::start_on_free_port(command, "Ready to accept connections",
                                                            std::chrono::seconds(30)));
  return server;
}

}  // namespace kestro::testing::peers
