#include "kestro/testing/peers/mariadb_server.hpp"

#include <unistd.h>

namespace kestro::testing::peers {

std::optional<std::string> MariadbServer::unavailable_reason() {
  return missing_program(kServer, "mariadb-server");
}

core::Result<std::unique_ptr<MariadbServer>> MariadbServer::start() {
  if (auto reason = unavailable_reason()) {
    return core::fail(*reason);
  }
  std::unique_ptr<MariadbServer> server(new MariadbServer());
  KESTRO_ASSIGN_OR_RETURN(server->directory_, ScratchDirectory::create("mariadb", std::nullopt));
  const std::filesystem::path dir = server->directory_.path();
  std::error_code ec;
  std::filesystem::create_directory(dir / "data", ec);
  if (ec) {
    return core::fail("cannot create the data directory: " + ec.message());
  }
  const bool root = ::geteuid() == 0;
  // Small storage files keep the first start near one second. The data is thrown away, so the
  // stop is a kill rather than a shutdown that flushes it.
  auto command = [&dir, root](int port) {
    ChildCommand command{
        .program = kServer,
        .arguments = {"--no-defaults", "--datadir=" + (dir / "data").string(),
                      "--socket=" + (dir / "server.sock").string(),
                      "--pid-file=" + (dir / "server.pid").string(), "--tmpdir=" + dir.string(),
                      "--port=" + std::to_string(port), "--bind-address=127.0.0.1",
                      "--skip-networking=0", "--skip-grant-tables", "--skip-name-resolve",
                      "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=4M"},
        .log = dir / "server.log",
        .working_directory = dir,
        .account = std::nullopt,
        .stop_signal = SIGKILL};
    if (root) {
      // Refused otherwise; the whole directory belongs to root anyway.
      command.arguments.push_back("--user=root");
    }
    return command;
  };
  KESTRO_ASSIGN_OR_RETURN(server->process_,
                          ServerProcess::start_on_free_port(command, "ready for connections",
                                                            std::chrono::seconds(30)));
  return server;
}

}  // namespace kestro::testing::peers
