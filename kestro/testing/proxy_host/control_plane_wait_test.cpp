// Who the real kestro_proxy_host blames, and what it still owes the server workload, when the
// party that holds a request up is not the server workload:
// - a control plane whose GetCredentials answers late, or never (the engine's own deadline ends
//   the call): the server workload still gets a whole connect limit once the engine starts to
//   connect, and no line blames the server workload for the wait;
// - a client workload that goes away in the middle of its upload: no error names the server
//   workload.
// The server workload of the credential rows is reached over TLS through a relay that holds each
// byte toward it for a while, so that its handshake takes longer than what a connect limit shared
// with the credential wait would have left.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestro.pb.h"
#include "kestro/controlplane/errors.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/tcp_relay.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"
#include "kestro/testing/proxy_host/host_test_support.hpp"

namespace kestro::testing::proxy_host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The engine's deadline of a control-plane call, and its connect limit toward a server workload.
constexpr milliseconds kCallDeadline = ::kestro::controlplane::kUnaryCallDeadline;
constexpr milliseconds kConnectLimit = seconds(30);
// Only a bound on how long a broken host may keep a test waiting; no outcome depends on it.
constexpr auto kExchangeBound = seconds(120);

constexpr std::string_view kCredentialName = "wait_token";
constexpr std::string_view kCredential = "late-credential-5c1e";
constexpr std::string_view kServerWorkloadBlamed =
    "Error occurred while attempting to connect to the server workload";

// ---- A control plane that keeps the credential back ----

struct CredentialRow {
  std::string name;
  // When the control plane answers GetCredentials, counted from the call's arrival; none: never
  // (the engine's deadline ends the call).
  std::optional<milliseconds> answer_after;
  // How long the relay holds each byte on its way to the server workload: the TLS handshake
  // takes at least this long. Longer than a limit shared with the credential wait would leave.
  milliseconds toward_server_workload;
};

struct CredentialOutcome {
  std::string answer;
  // The Authorization that reached the server workload, "" when none did, none when no request.
  std::optional<std::string> authorization;
  std::string log;
};

CredentialOutcome run_credential_row(const CredentialRow& row) {
  CredentialOutcome outcome;
  const auto dir = temp_dir();
  TestCa ca;
  const auto roots = dir / "ca.pem";
  write_text(roots, ca.certificate_pem());

  TestHttpServer server(ca.issue_server({"localhost"}));
  server.on("/wait", ScriptedReply::text(200, "reached"));
  TcpRelay relay(server.port());
  relay.set_delay(row.toward_server_workload, milliseconds(0));

  // A name, not an address, so that the loop check looks it up before the credential wait.
  nlohmann::json http = nlohmann::json::object();
  http["headers"] = nlohmann::json::array(
      {{{"action", "replace"}, {"Authorization", "Bearer $" + std::string(kCredentialName)}}});
  const auto directive = directive::with_inject(directive_to("localhost", relay.port(), true),
                                                nlohmann::json{{"http", http}});

  auto feed = std::make_shared<controlplane::StreamFeed>();
  std::promise<void> asked;
  std::once_flag asked_once;
  auto asked_future = asked.get_future();
  auto control_plane = directive_control_plane(
      ca, directive,
      [&](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
        if (call.method != "GetCredentials") return std::nullopt;
        controlplane::Answer held;
        held.hold_open = true;
        if (row.answer_after) {
          held.headers.emplace_back("cache-control", "max-age=60");
          held.feed = feed;
          std::call_once(asked_once, [&] { asked.set_value(); });
        }
        return held;
      });

  auto arguments = control_plane_host_arguments(*control_plane);
  arguments.insert(arguments.end(), {"--server-roots", roots.string()});
  HostProcess host(arguments, dir, {"SSL_CERT_FILE=" + roots.string()});
  const auto proxy_port = host.next_listening_port();
  if (proxy_port == 0) {
    outcome.log = host.standard_error();
    return outcome;
  }

  const std::string authority = "localhost:" + std::to_string(relay.port());
  RawClient client(proxy_port);
  const auto until = Clock::now() + kExchangeBound;
  const std::string request = "GET http://" + authority + "/wait HTTP/1.1\r\nHost: " + authority +
                              "\r\nConnection: close\r\n\r\n";
  // The answer is read in full once the request is out: the host closes the connection after it.
  const auto read_on = [] { return false; };
  client.send(request, read_on, until, milliseconds(0));
  if (row.answer_after && asked_future.wait_for(kExchangeBound) == std::future_status::ready) {
    // The control plane takes its time, as a distant or busy one does.
    std::this_thread::sleep_for(*row.answer_after);
    kestro::CredentialsResponse response;
    response.set_credentials(
        nlohmann::json{{"version", "1.0.0"},
                       {"credentials", {{{"name", kCredentialName}, {"value", kCredential}}}}}
            .dump());
    feed->push_raw(response.SerializeAsString());
    feed->finish();
  }
  client.read_until(read_on, until);

  outcome.answer = client.received();
  const auto requests = server.requests();
  if (!requests.empty()) {
    outcome.authorization = std::string(requests.back().headers.get("authorization").value_or(""));
  }
  outcome.log = host.standard_error();
  std::filesystem::remove_all(dir);
  return outcome;
}

// The two rows run at once, each against a host of its own: the pair takes as long as the slower
// row, about the call's deadline and the handshake after it.
TEST(ControlPlaneWaitTest, ACredentialWaitLeavesTheServerWorkloadAWholeConnectLimit) {
  const milliseconds late = kCallDeadline - seconds(6);
  const std::vector<CredentialRow> rows = {
      // The credential goes in; a limit that counted the wait would have 6 s left, not 7.
      {"answered close to the call's deadline", late, kConnectLimit - late + seconds(1)},
      // The request goes on without the credential, as without a control plane; a limit that
      // counted the wait would have nothing left.
      {"never answered", std::nullopt, seconds(2)},
  };
  std::vector<std::future<CredentialOutcome>> running;
  for (const auto& row : rows) {
    running.push_back(std::async(std::launch::async, run_credential_row, row));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const auto outcome = running[i].get();
    const auto errors = error_lines(outcome.log);
    std::string error_text;
    for (const auto& line : errors) error_text += line.substr(0, 300) + "\n";

    EXPECT_TRUE(outcome.answer.starts_with("HTTP/1.1 200 ")) << outcome.answer << error_text;
    EXPECT_NE(outcome.answer.find("reached"), std::string::npos) << outcome.answer;
    EXPECT_EQ(outcome.authorization,
              row.answer_after ? "Bearer " + std::string(kCredential) : std::string())
        << error_text;
    // Nothing blames the server workload for the control plane's wait.
    EXPECT_EQ(outcome.log.find(kServerWorkloadBlamed), std::string::npos) << error_text;
    if (!row.answer_after) {
      // The wait is the control plane's: its call's line says so, with the deadline it ran out.
      bool control_plane_named = false;
      for (const auto& line : errors) {
        if (line.starts_with("ERROR kestro_controlplane::") &&
            line.find("DeadlineExceeded") != std::string::npos) {
          control_plane_named = true;
        }
      }
      EXPECT_TRUE(control_plane_named) << error_text;
    }
    // The credential's value reaches no log line.
    EXPECT_EQ(outcome.log.find(kCredential), std::string::npos);
  }
}

// ---- A client workload that leaves in the middle of its upload ----

// A server workload that takes one connection and reads what comes until the engine ends it.
class ReadingServerWorkload {
 public:
  ReadingServerWorkload() : listen_fd_(listen_loopback(port_)) {}
  ~ReadingServerWorkload() {
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  ReadingServerWorkload(const ReadingServerWorkload&) = delete;
  ReadingServerWorkload& operator=(const ReadingServerWorkload&) = delete;

  std::uint16_t port() const { return port_; }

  // Accepts the next connection and reads until it has `bytes` bytes; false when that does not
  // come within the bound.
  bool accept_and_read(std::size_t bytes) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    received_.clear();
    pollfd ready{listen_fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(milliseconds(kExchangeBound).count())) <= 0) {
      return false;
    }
    fd_ = ::accept(listen_fd_, nullptr, nullptr);
    return fd_ >= 0 && read(bytes);
  }
  // Reads until the engine ends the connection; false when it does not within the bound.
  bool read_to_end() { return read(std::string::npos); }

 private:
  bool read(std::size_t bytes) {
    const auto until = Clock::now() + kExchangeBound;
    char buffer[16384];
    while (received_.size() < bytes) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      pollfd ready{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return bytes == std::string::npos;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  std::uint16_t port_ = 0;
  int listen_fd_;
  int fd_ = -1;
  std::string received_;
};

TEST(ControlPlaneWaitTest, AClientThatLeavesMidUploadIsNoErrorOfTheServerWorkload) {
  const auto dir = temp_dir();
  TestCa ca;
  const auto roots = dir / "ca.pem";
  write_text(roots, ca.certificate_pem());
  ReadingServerWorkload server;
  auto control_plane = directive_control_plane(ca, directive_to("127.0.0.1", server.port(), false));
  HostProcess host(control_plane_host_arguments(*control_plane), dir,
                   {"SSL_CERT_FILE=" + roots.string()});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  const std::string head = "POST http://" + authority + "/upload HTTP/1.1\r\nHost: " + authority +
                           "\r\nContent-Length: 1000000\r\n\r\n";
  const std::string part(20000, 'u');
  struct Leaving {
    std::string name;
    // A reset instead of an orderly end of the client's side.
    bool reset;
  };
  for (const Leaving& leaving : {Leaving{"closed", false}, Leaving{"reset", true}}) {
    SCOPED_TRACE(leaving.name);
    const int fd = connect_loopback(proxy_port);
    ASSERT_GE(fd, 0);
    const std::string sent = head + part;
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
    // The upload is under way: its head and the first part have reached the server workload.
    ASSERT_TRUE(server.accept_and_read(part.size())) << notable_log(host);
    if (leaving.reset) {
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
    // The engine gives the upload up and ends the server workload's connection, once what it
    // had to say about the failure is written.
    ASSERT_TRUE(server.read_to_end()) << notable_log(host);
  }
  for (const auto& line : error_lines(host.standard_error())) {
    EXPECT_EQ(line.find("server workload"), std::string::npos) << line;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
