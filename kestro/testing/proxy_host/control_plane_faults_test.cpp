// The real kestro_proxy_host against a control plane whose certificate it does not trust, behind a
// TCP relay that counts the connections made to it. The requests go on as with a control plane
// that cannot be reached: each is answered at once and reaches the server workload without a
// credential. The host opens a handful of connections (a back-off after each failed one), not one
// or more per request.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/tcp_relay.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"
#include "kestro/testing/proxy_host/host_test_support.hpp"

namespace kestro::testing::proxy_host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long requests go on against the untrusted control plane.
constexpr milliseconds kSpan{4000};
// The connections the channel may open in that span: after the first failure 1 s, then 1.6 s, then
// 2.56 s pass before the next (at 0, 1 and 2.6 s), and one more for a busy machine.
constexpr std::size_t kMaxConnections = 4;
// An answer that waits for nothing of the control plane's.
constexpr milliseconds kPrompt{5000};

// The status of the answer to one request on a connection of its own, and how long it took; 0
// when none came.
std::pair<int, milliseconds> ask(std::uint16_t port, const std::string& request) {
  const auto start = Clock::now();
  const auto received = exchange_once(port, request, start + kPrompt * 2);
  return {status_of(received), std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
}

TEST(ControlPlaneFaultsTest, AnUntrustedControlPlaneIsDialledAHandfulOfTimesNotPerRequest) {
  const auto dir = temp_dir();
  TestCa trusted;
  TestCa untrusted("Untrusted CA");
  const auto roots = dir / "ca.pem";
  write_text(roots, trusted.certificate_pem());

  TestHttpServer workload;
  workload.on("/faults", ScriptedReply::text(200, "ok"));
  const std::string authority = "127.0.0.1:" + std::to_string(workload.port());
  const std::string request = "GET http://" + authority + "/faults HTTP/1.1\r\nHost: " + authority +
                              "\r\nConnection: close\r\n\r\n";

  const auto issued = untrusted.issue_server();
  controlplane::FakeControlPlane::Options options;
  options.tls = controlplane::ServerTls{issued.chain_pem, issued.private_key_pem};
  controlplane::FakeControlPlane control_plane(std::move(options));
  TcpRelay relay(static_cast<std::uint16_t>(control_plane.port()));

  HostProcess host(control_plane_host_arguments(relay.port()), dir,
                   {"SSL_CERT_FILE=" + roots.string()});
  const auto port = host.next_listening_port();
  ASSERT_NE(port, 0) << host.standard_error();

  std::size_t asked = 0;
  milliseconds slowest{0};
  const auto start = Clock::now();
  while (Clock::now() - start < kSpan) {
    const auto [status, took] = ask(port, request);
    EXPECT_EQ(status, 200) << notable_log(host);
    EXPECT_LE(took, kPrompt);
    slowest = std::max(slowest, took);
    ++asked;
  }
  const auto connections = relay.stats().accepted;
  EXPECT_GE(connections, 1u) << "the host never tried the control plane";
  EXPECT_LE(connections, kMaxConnections) << "a new connection per failed call";
  EXPECT_TRUE(control_plane.calls().empty());
  const auto received = workload.requests();
  EXPECT_EQ(received.size(), asked);
  for (const auto& r : received) EXPECT_FALSE(r.headers.get("authorization").has_value());
  std::cout << "[ faults ] " << asked << " requests in " << kSpan.count()
            << " ms against an untrusted control plane: " << connections
            << " connections to it, slowest answer " << slowest.count() << " ms\n";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
