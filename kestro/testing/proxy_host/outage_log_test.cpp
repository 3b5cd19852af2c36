// A control-plane outage against the real kestro_proxy_host program. A request whose directive is
// cached but whose credential has expired fails to get the credential; one whose directive is not
// cached (or has expired) fails to get the directive; the host answers each as it would without
// the control plane. What the log holds then: each kind of failure line at most about once a
// second, every later one with the exact count of the lines held back since, not a line per
// request.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestro.pb.h"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"
#include "kestro/testing/proxy_host/host_test_support.hpp"

namespace kestro::testing::proxy_host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kCredentialName = "outage_token";
constexpr std::string_view kSecret = "outage-secret-value";

// The status of the answer to one request on a connection of its own; 0 when none came.
int ask(std::uint16_t port, const std::string& request) {
  return status_of(exchange_once(port, request, Clock::now() + std::chrono::seconds(30)));
}

std::string get_request(const std::string& authority) {
  return "GET http://" + authority + "/outage HTTP/1.1\r\nHost: " + authority +
         "\r\nConnection: close\r\n\r\n";
}

std::string authority_of(const TestHttpServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

// An ERROR line without its note of held-back lines, and the count the note gives (0 without).
std::pair<std::string, std::uint64_t> kind_and_count(const std::string& line) {
  static const std::regex kNote(R"( \(and (\d+) more like it in the last [0-9.]+ s\)$)");
  std::smatch match;
  if (!std::regex_search(line, match, kNote)) return {line, 0};
  return {line.substr(0, static_cast<std::size_t>(match.position(0))), std::stoull(match[1].str())};
}

TEST(OutageLogTest, EachKindOfFailureIsLoggedAboutOnceASecondWithAnExactCount) {
  const auto dir = temp_dir();
  TestCa ca;
  const auto roots = dir / "ca.pem";
  write_text(roots, ca.certificate_pem());
  const auto empty_roots = dir / "empty.pem";
  write_text(empty_roots, "");

  // The directive of `cached` is cached for an hour, its credential for a second; `uncached` is
  // first asked for during the outage.
  TestHttpServer cached;
  cached.on("/outage", ScriptedReply::text(200, "ok"));
  TestHttpServer uncached;
  uncached.on("/outage", ScriptedReply::text(200, "ok"));
  auto& upstream = cached;
  const std::string authority = authority_of(cached);

  // A directive that injects a credential.
  nlohmann::json http = nlohmann::json::object();
  http["headers"] = nlohmann::json::array(
      {{{"action", "replace"}, {"Authorization", "Bearer $" + std::string(kCredentialName)}}});
  const auto directive = directive::with_inject(directive_to("127.0.0.1", upstream.port(), false),
                                                nlohmann::json{{"http", http}});
  std::atomic<bool> outage{false};
  const auto issued = ca.issue_server();
  controlplane::FakeControlPlane::Options options;
  options.tls = controlplane::ServerTls{issued.chain_pem, issued.private_key_pem};
  options.responder =
      [&](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
    if (outage) {
      return controlplane::Answer::failure(grpc::StatusCode::UNAVAILABLE, "control plane down");
    }
    if (call.method == "GetPolicy") {
      kestro::PolicyResponse policy;
      policy.set_policy(directive.dump());
      auto answer = controlplane::Answer::reply(policy);
      answer.headers.emplace_back("cache-control", "max-age=3600");
      return answer;
    }
    if (call.method == "GetCredentials") {
      kestro::CredentialsResponse response;
      response.set_credentials(nlohmann::json{
          {"version", "1.0.0"}, {"credentials", {{{"name", kCredentialName}, {"value", kSecret}}}}}
                                   .dump());
      auto answer = controlplane::Answer::reply(response);
      answer.headers.emplace_back("cache-control", "max-age=1");
      return answer;
    }
    if (call.method == "ReportEvents") {
      return controlplane::Answer::reply(kestro::EventResponse());
    }
    return std::nullopt;
  };
  controlplane::FakeControlPlane control_plane(std::move(options));

  auto arguments = control_plane_host_arguments(control_plane);
  arguments.insert(arguments.end(), {"--server-roots", empty_roots.string()});
  HostProcess host(arguments, dir, {"SSL_CERT_FILE=" + roots.string()});
  const auto port = host.next_listening_port();
  ASSERT_NE(port, 0) << host.standard_error();

  // Healthy: the credential goes in.
  ASSERT_EQ(ask(port, get_request(authority)), 200) << notable_log(host);
  ASSERT_FALSE(upstream.requests().empty());
  EXPECT_EQ(upstream.requests().back().headers.get("authorization"),
            "Bearer " + std::string(kSecret));
  const auto errors_before = error_lines(host.standard_error()).size();

  // The control plane goes down, and the credential expires.
  outage = true;
  std::this_thread::sleep_for(milliseconds(1500));

  // Each destination's requests meet failures of their own kinds, as many of each kind.
  constexpr int kEach = 20;
  const auto burst_start = Clock::now();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(ask(port, get_request(authority)), 200) << notable_log(host);
    EXPECT_EQ(ask(port, get_request(authority_of(uncached))), 200) << notable_log(host);
  }
  const auto burst_took = Clock::now() - burst_start;
  std::this_thread::sleep_for(milliseconds(1200));
  // After the period: written again, with the count of the rest of the burst.
  EXPECT_EQ(ask(port, get_request(authority)), 200) << notable_log(host);
  EXPECT_EQ(ask(port, get_request(authority_of(uncached))), 200) << notable_log(host);
  std::this_thread::sleep_for(milliseconds(300));

  const auto lines = error_lines(host.standard_error());
  std::vector<std::string> outage_lines(lines.begin() + static_cast<long>(errors_before),
                                        lines.end());
  std::ostringstream all;
  for (const auto& line : outage_lines) all << line << "\n";
  // Each kind: the burst's first line, about one a second during the burst, and the late one;
  // the lines and their counts add up to every request.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> kinds;  // lines, held back
  for (const auto& line : outage_lines) {
    // The dispatch of the access events fails too, once per batch, not per request.
    if (line.starts_with("ERROR kestro_proxy::event_sending ")) continue;
    auto [kind, count] = kind_and_count(line);
    auto& seen = kinds[kind];
    seen.first += 1;
    seen.second += count;
  }
  // The credential call, its resolution and the injector that asked for it; the policy call.
  EXPECT_EQ(kinds.size(), 4u) << all.str();
  const auto allowed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(burst_took).count() / 1000 + 2);
  for (const auto& [kind, seen] : kinds) {
    SCOPED_TRACE(kind);
    EXPECT_LE(seen.first, allowed) << all.str();
    EXPECT_EQ(seen.first + seen.second, static_cast<std::uint64_t>(kEach + 1)) << all.str();
  }
  std::cout << "[ outage ] " << 2 * (kEach + 1) << " requests in the outage wrote:\n" << all.str();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
