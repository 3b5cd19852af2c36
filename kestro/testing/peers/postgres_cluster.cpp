#include "kestro/testing/peers/postgres_cluster.hpp"

namespace kestro::testing::peers {
namespace {

constexpr const char* kAccount = "postgres";

std::string tool(const char* name) {
  return std::string(PostgresCluster::kBinDirectory) + "/" + name;
}

}  // namespace

std::optional<std::string> PostgresCluster::unavailable_reason() {
  for (const char* name : {"initdb", "postgres"}) {
    if (auto reason = missing_program(tool(name), "postgresql-15")) {
      return reason;
    }
  }
  auto account = account_when_root(kAccount);
  if (!account) {
    return account.error().message();
  }
  return std::nullopt;
}

core::Result<std::unique_ptr<PostgresCluster>> PostgresCluster::start() {
  if (auto reason = unavailable_reason()) {
    return core::fail(*reason);
  }
  KESTRO_ASSIGN_OR_RETURN(const std::optional<Account> account, account_when_root(kAccount));
  std::unique_ptr<PostgresCluster> cluster(new PostgresCluster());
  KESTRO_ASSIGN_OR_RETURN(cluster->directory_, ScratchDirectory::create("postgres", account));
  const std::filesystem::path dir = cluster->directory_.path();
  const std::filesystem::path data = dir / "data";

  // Without sync and with the C locale: a cluster that lives for one test needs neither
  // durability nor the system's locales, and initdb then takes well under a second.
  KESTRO_RETURN_IF_ERROR(run_to_end(
      ChildCommand{.program = tool("initdb"),
                   .arguments = {"--pgdata", data.string(), "--username", cluster->user_, "--auth",
                                 "trust", "--encoding", "UTF8", "--no-locale", "--no-sync"},
                   .log = dir / "initdb.log",
                   .working_directory = dir,
                   .account = account,
                   .stop_signal = SIGKILL},
      std::chrono::seconds(30)));

  // SIGQUIT is the immediate shutdown: the server ends its children and releases its shared
  // memory, and skips the checkpoint that nobody needs.
  auto command = [&dir, &data, &account](int port) {
    return ChildCommand{
        .program = tool("postgres"),
        .arguments = {"-D", data.string(), "-k", dir.string(), "-p", std::to_string(port), "-c",
                      "listen_addresses=127.0.0.1", "-c", "ssl=off", "-c", "fsync=off", "-c",
                      "max_connections=20"},
        .log = dir / "server.log",
        .working_directory = dir,
        .account = account,
        .stop_signal = SIGQUIT};
  };
  KESTRO_ASSIGN_OR_RETURN(
      cluster->process_,
      ServerProcess::start_on_free_port(command, "database system is ready to accept connections",
                                        std::chrono::seconds(30)));
  return cluster;
}

}  // namespace kestro::testing::peers
