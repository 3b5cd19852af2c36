// The kestro_proxy_host program as a process: it announces its listener, hands a connection to
// the engine, stops on a signal with status 0 and refuses a bad command line with status 2.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"

extern char** environ;

namespace kestro::testing::proxy_host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Only a bound on how long a broken program may keep a test waiting; no outcome depends on it.
constexpr auto kStartBound = std::chrono::seconds(60);

std::filesystem::path temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "proxy_host_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The program started with a pipe for its standard output and a file for its standard error.
class HostProcess {
 public:
  HostProcess(const std::vector<std::string>& arguments, const std::filesystem::path& dir)
      : stderr_path_(dir / "stderr.txt") {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_text = {KESTRO_PROXY_HOST_PATH};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The engine's configuration from the environment: no wait for a registration that this
    // program without a control plane never makes.
    std::vector<std::string> env_text = {"KESTRO_REGISTRATION_DELAY_WINDOW=0",
                                         "KESTRO_LOG_LEVEL=debug"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid_, KESTRO_PROXY_HOST_PATH, &actions, nullptr, argv.data(), env.data()) !=
        0) {
      ADD_FAILURE() << "cannot start " << KESTRO_PROXY_HOST_PATH;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_fd_ = out[0];
  }

  ~HostProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
  }

  // The address of the next "listening on " line; none when the output ends first.
  std::optional<std::string> next_listening_address() {
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    for (;;) {
      const auto newline = stdout_.find('\n');
      if (newline != std::string::npos) {
        std::string line = stdout_.substr(0, newline);
        stdout_.erase(0, newline + 1);
        constexpr std::string_view kPrefix = "listening on ";
        if (line.starts_with(kPrefix)) return line.substr(kPrefix.size());
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{stdout_fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char buffer[512];
      const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      stdout_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void signal(int number) { kill(pid_, number); }

  // The exit status, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string standard_error() const { return read_text(stderr_path_); }

 private:
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string stdout_;
};

class ProxyHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    empty_roots_ = dir_ / "empty.pem";
    write_text(empty_roots_, "");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::filesystem::path empty_roots_;
};

TEST_F(ProxyHostTest, ForwardsAPlainRequestInAbsoluteFormToItsServer) {
  TestHttpServer server;
  server.on("/hello", ScriptedReply::text(200, "hello from the server"));
  TestCa ca;
  const auto roots = dir_ / "ca.pem";
  write_text(roots, ca.certificate_pem());

  HostProcess host({"--listen", "127.0.0.1:0", "--server-roots", roots.string()}, dir_);
  const auto address = host.next_listening_address();
  ASSERT_TRUE(address.has_value()) << host.standard_error();
  ASSERT_TRUE(address->starts_with("127.0.0.1:")) << *address;
  const auto proxy_port =
      static_cast<asio::ip::port_type>(std::stoul(address->substr(address->find(':') + 1)));
  ASSERT_NE(proxy_port, 0);

  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), proxy_port});
  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  const std::string request = "GET http://" + origin +
                              "/hello?from=client HTTP/1.1\r\nHost: " + origin +
                              "\r\nConnection: close\r\n\r\n";
  asio::write(client, asio::buffer(request));
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  boost::system::error_code ec;
  beast::http::read(client, buffer, response, ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << host.standard_error();

  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "hello from the server");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/hello?from=client");

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.standard_error();
}

class ProxyHostStopTest : public ProxyHostTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProxyHostStopTest, StopsWithStatusZero) {
  HostProcess host(
      {"--listen", "127.0.0.1:0", "--listen", "[::1]:0", "--server-roots", empty_roots_.string()},
      dir_);
  const auto first = host.next_listening_address();
  ASSERT_TRUE(first.has_value()) << host.standard_error();
  EXPECT_TRUE(first->starts_with("127.0.0.1:")) << *first;
  const auto second = host.next_listening_address();
  ASSERT_TRUE(second.has_value()) << host.standard_error();
  EXPECT_TRUE(second->starts_with("[::1]:")) << *second;

  host.signal(GetParam());
  EXPECT_EQ(host.wait(), 0) << host.standard_error();
}

INSTANTIATE_TEST_SUITE_P(Signals, ProxyHostStopTest, ::testing::Values(SIGTERM, SIGINT));

struct BadCommandLine {
  std::string name;
  std::vector<std::string> arguments;
};

class ProxyHostUsageTest : public ProxyHostTest,
                           public ::testing::WithParamInterface<BadCommandLine> {};

TEST_P(ProxyHostUsageTest, RefusesWithStatusTwo) {
  std::vector<std::string> arguments = GetParam().arguments;
  for (auto& argument : arguments) {
    if (argument == "EMPTY_ROOTS") argument = empty_roots_.string();
    if (argument == "MISSING_FILE") argument = (dir_ / "missing.pem").string();
    if (argument == "BAD_PEM") {
      argument = (dir_ / "bad.pem").string();
      write_text(argument, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    }
  }
  HostProcess host(arguments, dir_);
  EXPECT_EQ(host.wait(), 2);
  EXPECT_FALSE(host.standard_error().empty());
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ProxyHostUsageTest,
    ::testing::Values(
        BadCommandLine{"UnknownOption", {"--listen", "127.0.0.1:0", "--no-such-option"}},
        BadCommandLine{"NoListener", {"--server-roots", "EMPTY_ROOTS"}},
        BadCommandLine{"HostName", {"--listen", "localhost:0"}},
        BadCommandLine{"Ipv6WithoutBrackets", {"--listen", "::1:0"}},
        BadCommandLine{"PortOutOfRange", {"--listen", "127.0.0.1:65536"}},
        BadCommandLine{"BenchWithControlPlane",
                       {"--listen", "127.0.0.1:0", "--bench", "t", "--control-plane",
                        "https://cp.example.test", "--access-token", "a"}},
        BadCommandLine{"ControlPlaneWithoutToken",
                       {"--listen", "127.0.0.1:0", "--control-plane", "https://cp.example.test"}},
        BadCommandLine{"UnreadableRoots",
                       {"--listen", "127.0.0.1:0", "--server-roots", "MISSING_FILE"}},
        BadCommandLine{"UnparsableRoots",
                       {"--listen", "127.0.0.1:0", "--server-roots", "BAD_PEM"}}),
    [](const ::testing::TestParamInfo<BadCommandLine>& info) { return info.param.name; });

}  // namespace
}  // namespace kestro::testing::proxy_host
