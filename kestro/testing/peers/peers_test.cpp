#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kestro/testing/peers/mariadb_server.hpp"
#include "kestro/testing/peers/postgres_cluster.hpp"
#include "kestro/testing/peers/redis_server.hpp"
#include "kestro/testing/peers/run_program.hpp"

namespace kestro::testing::peers {
namespace {

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// Sends `request` (if any) and reads until `want` bytes arrived, the peer closed or 5 s passed.
std::string exchange(int port, const std::string& request, std::size_t want) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "";
  if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return "";
  }
  std::string received;
  char buffer[512];
  while (received.size() < want) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

// After a launcher's destruction: its process is reaped, its port refuses and its directory is
// gone.
void expect_gone(pid_t pid, int port, const std::filesystem::path& directory) {
  const int signalled = ::kill(pid, 0);
  const int error = errno;
  EXPECT_EQ(signalled, -1);
  EXPECT_EQ(error, ESRCH);
  const int fd = connect_loopback(port);
  EXPECT_LT(fd, 0) << "port " << port << " still accepts";
  if (fd >= 0) ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
}

ProgramRun run_client(const std::vector<std::string>& command,
                      const std::vector<std::string>& environment = {}) {
  auto run =
      run_program(command, {.environment = environment, .time_limit = std::chrono::seconds(10)});
  EXPECT_TRUE(run) << run.error().failure_line();
  return run ? *run : ProgramRun{};
}

#define SKIP_IF_MISSING(reason)    \
  if (const auto why = (reason)) { \
    GTEST_SKIP() << *why;          \
  }

TEST(RedisServerTest, AnswersThePingOfItsClientAndLeavesNothingBehind) {
  SKIP_IF_MISSING(RedisServer::unavailable_reason());
  SKIP_IF_MISSING(missing_program(RedisServer::kClient, "redis-tools"));
  auto server = RedisServer::start();
  ASSERT_TRUE(server) << server.error().failure_line();
  const int port = (*server)->port();
  const pid_t pid = (*server)->pid();
  const auto directory = (*server)->directory();

  const auto ping =
      run_client({RedisServer::kClient, "-h", "127.0.0.1", "-p", std::to_string(port), "PING"});
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(ping.out, "PONG\n");

  server->reset();
  expect_gone(pid, port, directory);
}

TEST(PostgresClusterTest, AnswersAQueryAndRefusesSslAndLeavesNothingBehind) {
  SKIP_IF_MISSING(PostgresCluster::unavailable_reason());
  SKIP_IF_MISSING(missing_program(PostgresCluster::kClient, "postgresql-client"));
  auto cluster = PostgresCluster::start();
  ASSERT_TRUE(cluster) << cluster.error().failure_line();
  const int port = (*cluster)->port();
  const pid_t pid = (*cluster)->pid();
  const auto directory = (*cluster)->directory();

  // sslmode=prefer sends the SSL request first; the cluster declines it and the query goes on in
  // the clear.
  const auto query = run_client(
      {PostgresCluster::kClient, "-X", "-A", "-t", "-h", "127.0.0.1", "-p", std::to_string(port),
       "-U", (*cluster)->user(), "-d", (*cluster)->database(), "-c", "select 1"},
      {"PGSSLMODE=prefer", "PGCONNECT_TIMEOUT=5"});
  EXPECT_EQ(query.status, 0) << query.err;
  EXPECT_EQ(query.out, "1\n");

  // The SSL request itself: length 8, code 80877103; the answer is the single byte 'N'.
  const std::string ssl_request("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);
  EXPECT_EQ(exchange(port, ssl_request, 1), "N");

  cluster->reset();
  expect_gone(pid, port, directory);
}

TEST(MariadbServerTest, GreetsAConnectionAndAnswersItsClientAndLeavesNothingBehind) {
  SKIP_IF_MISSING(MariadbServer::unavailable_reason());
  auto server = MariadbServer::start();
  ASSERT_TRUE(server) << server.error().failure_line();
  const int port = (*server)->port();
  const pid_t pid = (*server)->pid();
  const auto directory = (*server)->directory();

  // The server speaks first: a packet with sequence number 0 whose payload starts with protocol
  // version 10.
  const std::string greeting = exchange(port, "", 5);
  ASSERT_GE(greeting.size(), 5u);
  EXPECT_EQ(greeting[3], '\0');
  EXPECT_EQ(greeting[4], '\x0a');

  if (!missing_program(MariadbServer::kClient, "mariadb-client")) {
    const auto query =
        run_client({MariadbServer::kClient, "--no-defaults", "-h", "127.0.0.1", "-P",
                    std::to_string(port), "-u", (*server)->user(), "-N", "-B", "-e", "select 1"});
    EXPECT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(query.out, "1\n");
  }

  server->reset();
  expect_gone(pid, port, directory);
}

// A server that exits before it is ready, as one that lost its port to another process does, is
// started again on a fresh port.
TEST(ServerProcessTest, StartsAgainOnAFreshPortWhenTheServerExitsEarly) {
  SKIP_IF_MISSING(RedisServer::unavailable_reason());
  auto directory = ScratchDirectory::create("retry", std::nullopt);
  ASSERT_TRUE(directory) << directory.error().failure_line();
  const auto dir = directory->path();
  std::vector<int> ports;
  auto command = [&](int port) {
    ports.push_back(port);
    ChildCommand command{.program = RedisServer::kServer,
                         .arguments = {"--port", std::to_string(port), "--bind", "127.0.0.1",
                                       "--save", "", "--appendonly", "no", "--dir", dir.string()},
                         .log = dir / "server.log",
                         .working_directory = dir,
                         .account = std::nullopt,
                         .stop_signal = SIGTERM};
    if (ports.size() == 1) {
      command.arguments = {"--port", "not-a-port"};
    }
    return command;
  };
  auto server = ServerProcess::start_on_free_port(command, "Ready to accept connections",
                                                  std::chrono::seconds(30));
  ASSERT_TRUE(server) << server.error().failure_line();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(server->port(), ports[1]);
}

// A server that never says it is ready fails the start within the limit and is not left running.
TEST(ServerProcessTest, AServerThatIsNeverReadyIsStoppedAtTheLimit) {
  auto directory = ScratchDirectory::create("never-ready", std::nullopt);
  ASSERT_TRUE(directory) << directory.error().failure_line();
  const auto dir = directory->path();
  auto command = [&dir](int) {
    return ChildCommand{.program = "/bin/sh",
                        .arguments = {"-c", "echo $$ > " + (dir / "pid").string() +
                                                "; echo starting; exec sleep 30"},
                        .log = dir / "server.log",
                        .working_directory = dir,
                        .account = std::nullopt,
                        .stop_signal = SIGTERM};
  };
  const auto started = std::chrono::steady_clock::now();
  auto server = ServerProcess::start_on_free_port(command, "ready", std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().message().find("was not ready"), std::string::npos);
  EXPECT_NE(server.error().message().find("starting"), std::string::npos)
      << "the log belongs in the failure: " << server.error().message();
  std::ifstream pid_file(dir / "pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(RunProgramTest, CapturesOutputErrorAndStatusInAMinimalEnvironment) {
  auto run = run_program({"/bin/sh", "-c", "echo \"$PATH $EXTRA\"; echo oops >&2; exit 3"},
                         {.environment = {"EXTRA=set"}});
  ASSERT_TRUE(run) << run.error().failure_line();
  EXPECT_EQ(run->status, 3);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->out, "/usr/bin:/bin set\n");
  EXPECT_EQ(run->err, "oops\n");
}

TEST(RunProgramTest, EndsAProgramAndWhatItStartedAtTheTimeLimit) {
  // The background sleep keeps the output pipe open after the shell is gone: the limit must still
  // hold, and the kill must reach it too.
  const auto started = std::chrono::steady_clock::now();
  auto run = run_program({"/bin/sh", "-c", "sleep 30 & echo started; wait"},
                         {.environment = {}, .time_limit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(run) << run.error().failure_line();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status, 128 + SIGKILL);
  EXPECT_EQ(run->out, "started\n");
}

TEST(RunProgramTest, AProgramThatCannotBeExecutedEndsWith127) {
  auto run = run_program({"/nonexistent/client", "--version"});
  ASSERT_TRUE(run) << run.error().failure_line();
  EXPECT_EQ(run->status, 127);
}

}  // namespace
}  // namespace kestro::testing::peers
