// kestro_engine_demo: the engine's half of scripts/demo. In a private network and mount namespace
// of its own (loopback only, its own /etc/hosts) it starts a control plane over TLS that hands
// out a header-injecting directive per host, signs the engine's CSRs and records the access
// events; a plain and a TLS server workload that record what they receive; and the real
// kestro_proxy_host. curl then sends one plain request (http_proxy) and one HTTPS request
// (https_proxy, a CONNECT tunnel that the host decrypts; curl trusts the control plane's CA
// only) through the host.
//
// Prints what the server workloads received, every injected value masked, and the access events
// the control plane got, all as "# " lines so that the demo's standard output stays valid shell.
// Exits 0 when both requests reached their server with the credential injected, every event
// came and no credential or token shows in the clear in the host's output or the events; 1 with
// the reason otherwise. Test support only: the credentials are made up. Needs root.
//
// Usage: kestro_engine_demo [path of kestro_proxy_host]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/peers/run_program.hpp"
#include "kestro/testing/proxy_host/end_to_end_support.hpp"
#include "kestro/testing/services/private_network.hpp"

namespace {

namespace testing = kestro::testing;
using nlohmann::json;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr auto kBound = std::chrono::seconds(20);

// Names of the private network; all of them are loopback there.
constexpr std::string_view kPlainHost = "api.acme.test";
constexpr std::string_view kSecureHost = "secure.acme.test";
constexpr std::string_view kControlPlaneHost = "cp.acme.test";

// The port the agent's configuration names for the proxy; free in the private network.
constexpr std::uint16_t kProxyPort = 8000;

// Made-up secrets; none of them may show in the clear.
constexpr std::string_view kApiKey = "kx_live_7Qm2Rv9Tz4Lw8Np3";
constexpr std::string_view kApiToken = "eyJkZW1vIjoidG9rZW4ifQ.9fK3sW1qX7";
constexpr std::string_view kAccessToken = "demo-control-plane-access-token-51c8e0";

// A plain request and a decrypted HTTPS request make a request and a response event each.
constexpr std::size_t kExpectedEvents = 4;

struct Failure {
  std::string reason;
};

std::string mask(std::string_view value) {
  std::string shown;
  // An authorization scheme is no secret and tells the reader what was injected.
  if (const auto space = value.find(' '); space != std::string_view::npos) {
    shown = std::string(value.substr(0, space + 1));
    value.remove_prefix(space + 1);
  }
  return shown + std::string(value.substr(0, 4)) + "\u2026";
}

std::vector<testing::proxy_host::MarkerForm> secrets() {
  return {{"the API key", std::string(kApiKey)},
          {"the API token", std::string(kApiToken)},
          {"the control plane's access token", std::string(kAccessToken)}};
}

bool holds_secret(std::string_view text) {
  for (const auto& secret : secrets()) {
    if (text.find(secret.text) != std::string_view::npos) return true;
  }
  return false;
}

void say(std::string_view line) { std::cout << "# " << line << '\n'; }

// A directive for `host` that replaces the header `name` with `value` (which names a credential).
json header_directive(std::string_view host, std::uint16_t port, bool tls, std::string_view name,
                      std::string_view value) {
  json http = json::object();
  http["headers"] = json::array({{{"action", "replace"}, {name, value}}});
  // Built member by member: a one-member braced list would read as an array.
  json inject = json::object();
  inject["http"] = std::move(http);
  auto directive = testing::directive::with_inject(
      testing::directive::base_directive(testing::proxy_host::http_endpoint(host, port, tls)),
      inject);
  return tls ? testing::directive::with_client_workload_tls(std::move(directive)) : directive;
}

// What `server` received, injected values masked; fails unless it received exactly one request
// whose header `injected` carries `expected`.
std::optional<Failure> show_received(std::string_view host, const testing::TestHttpServer& server,
                                     std::string_view injected, std::string_view expected) {
  const auto requests = server.requests();
  if (requests.size() != 1) {
    return Failure{"the server workload " + std::string(host) + " received " +
                   std::to_string(requests.size()) + " requests instead of 1"};
  }
  const auto& request = requests.front();
  say("server workload " + std::string(host) + " received: " + request.method + " " +
      request.target);
  for (const auto& [name, value] : request.headers) {
    const bool secret = name == injected || holds_secret(value);
    say("  " + name + ": " + (secret ? mask(value) : value));
  }
  if (request.headers.get_all(injected) != std::vector<std::string_view>{expected}) {
    return Failure{"the server workload " + std::string(host) + " did not receive the injected " +
                   std::string(injected) + " header with the credential's value"};
  }
  return std::nullopt;
}

std::optional<Failure> run(const std::filesystem::path& host_program,
                           const std::filesystem::path& dir) {
  const testing::TestCa control_plane_ca{"Kestro Demo Control Plane CA"};
  const testing::TestCa server_ca{"Kestro Demo Server CA"};
  const auto control_plane_ca_pem = dir / "control-plane-ca.pem";
  const auto server_ca_pem = dir / "server-ca.pem";
  std::ofstream(control_plane_ca_pem) << control_plane_ca.certificate_pem();
  std::ofstream(server_ca_pem) << server_ca.certificate_pem();

  testing::TestHttpServer plain_server;
  testing::TestHttpServer secure_server(server_ca.issue_server({std::string(kSecureHost)}, {}));
  for (auto* server : {&plain_server, &secure_server}) {
    server->set_handler([](const testing::RecordedRequest& request) {
      return testing::ScriptedReply::text(200, "served " + request.path() + "\n");
    });
  }

  testing::proxy_host::ScenarioControlPlane control_plane(
      control_plane_ca, std::string(kControlPlaneHost),
      {{"API_KEY", std::string(kApiKey)}, {"API_TOKEN", std::string(kApiToken)}});
  control_plane.route(std::string(kPlainHost), header_directive(kPlainHost, plain_server.port(),
                                                                false, "X-Api-Key", "$API_KEY"));
  control_plane.route(std::string(kSecureHost),
                      header_directive(kSecureHost, secure_server.port(), true, "Authorization",
                                       "Bearer $API_TOKEN"));

  const std::string control_plane_url =
      "https://" + std::string(kControlPlaneHost) + ":" + std::to_string(control_plane.port());
  const std::vector<std::string> arguments = {
      "--listen",        "127.0.0.1:" + std::to_string(kProxyPort),
      "--control-plane", control_plane_url,
      "--access-token",  std::string(kAccessToken),
      "--server-roots",  server_ca_pem.string()};
  // Debug level: the host then says how many events it queued, which the stop waits for.
  const std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + control_plane_ca_pem.string(),
      "KESTRO_LOG_LEVEL=debug", "KESTRO_REGISTRATION_DELAY_WINDOW=0"};
  say("kestro_proxy_host --listen 127.0.0.1:" + std::to_string(kProxyPort) + " --control-plane " +
      control_plane_url + " --access-token " + mask(kAccessToken) + " --server-roots " +
      server_ca_pem.filename().string());
  testing::proxy_host::HostRun host(host_program, arguments, environment, dir);
  if (!host.started()) return Failure{"could not start " + host_program.string()};
  if (!host.wait_for_line("listening on ", kBound)) {
    return Failure{"kestro_proxy_host did not listen within 20 s"};
  }

  const std::string proxy = "http://127.0.0.1:" + std::to_string(kProxyPort);
  const std::string plain_url = "http://" + std::string(kPlainHost) + ":" +
                                std::to_string(plain_server.port()) + "/orders?id=7";
  const std::string secure_url = "https://" + std::string(kSecureHost) + ":" +
                                 std::to_string(secure_server.port()) + "/profile";
  const std::vector<std::vector<std::string>> commands = {
      {kCurl, "-sS", "-A", "kestro-demo", plain_url},
      {kCurl, "-sS", "-A", "kestro-demo", "--cacert", control_plane_ca_pem.string(), secure_url}};
  for (const auto& command : commands) {
    // Each request takes the proxy variable of its scheme.
    std::string shown =
        (command.back().starts_with("https:") ? "https_proxy=" : "http_proxy=") + proxy + " curl";
    for (std::size_t i = 1; i < command.size(); ++i) {
      shown += " " + (command[i] == control_plane_ca_pem.string()
                          ? control_plane_ca_pem.filename().string()
                          : command[i]);
    }
    say(shown);
    // curl reads only the lower-case name for http (the upper-case one is CGI's HTTP_PROXY).
    const auto ran = testing::peers::run_program(
        command, {.environment = {"http_proxy=" + proxy, "https_proxy=" + proxy}});
    if (!ran) return Failure{"could not run curl: " + ran.error().failure_line()};
    if (ran->status != 0) {
      return Failure{"curl failed with status " + std::to_string(ran->status) + ": " + ran->err};
    }
    say("  answer: " + ran->out.substr(0, ran->out.find('\n')));
  }

  if (auto failure = show_received(kPlainHost, plain_server, "x-api-key", kApiKey)) {
    return failure;
  }
  if (auto failure = show_received(kSecureHost, secure_server, "authorization",
                                   "Bearer " + std::string(kApiToken))) {
    return failure;
  }

  // The stop has the host send every queued event; the response events are queued just after
  // the answers went out, so they are waited for.
  const bool queued = host.wait_for_standard_error(
      "Event queue has " + std::to_string(kExpectedEvents) + " events.", kBound);
  if (const int status = host.stop(); status != 0) {
    return Failure{"kestro_proxy_host exited with status " + std::to_string(status) + "\n" +
                   host.standard_error()};
  }
  std::map<std::string, int> calls;
  for (const auto& call : control_plane.fake().calls()) ++calls[call.method];
  std::string summary = "control plane calls:";
  for (const auto& [method, count] : calls) summary += " " + method + " x" + std::to_string(count);
  say(summary);
  // The tunnel's certificate is the control plane's to sign; without it curl would not have
  // trusted the host.
  if (calls["GetCertificate"] < 1) {
    return Failure{"the control plane signed no certificate for the decrypted tunnel"};
  }

  const auto events = control_plane.events();
  say("access events the control plane received:");
  for (const auto& event : events) say("  " + event.dump());
  if (!queued || events.size() != kExpectedEvents) {
    return Failure{"the control plane received " + std::to_string(events.size()) +
                   " access events instead of " + std::to_string(kExpectedEvents)};
  }

  std::string event_text;
  for (const auto& event : events) event_text += event.dump() + "\n";
  for (const auto& [place, text] : {std::pair{"the host's standard error", host.standard_error()},
                                    std::pair{"the host's standard output", host.standard_output()},
                                    std::pair{"the access events", event_text}}) {
    // Names only: the finding itself would show the value.
    for (const auto& secret : secrets()) {
      if (text.find(secret.text) != std::string::npos) {
        return Failure{secret.name + " shows in the clear in " + place};
      }
    }
  }
  say("no credential or token in the clear in the host's log, its output or the access events");
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: kestro_engine_demo [path of kestro_proxy_host]\n";
    return 2;
  }
  const std::filesystem::path host_program = argc == 2 ? argv[1] : KESTRO_PROXY_HOST_PATH;
  if (::access(host_program.c_str(), X_OK) != 0) {
    std::cerr << "kestro_engine_demo: cannot run " << host_program << '\n';
    return 1;
  }
  if (::access(kCurl, X_OK) != 0) {
    std::cerr << "kestro_engine_demo: needs " << kCurl << " (Debian package curl)\n";
    return 1;
  }
  // Before any thread starts: only threads and children started afterwards share the namespace.
  testing::services::HostEntries hosts;
  for (const auto name : {kPlainHost, kSecureHost, kControlPlaneHost}) {
    hosts.emplace_back(std::string(name), "127.0.0.1");
  }
  if (auto entered = testing::services::enter_private_network(hosts); !entered) {
    std::cerr << "kestro_engine_demo: needs a private network and mount namespace (root, unshare "
                 "allowed): "
              << entered.error().failure_line() << '\n';
    return 1;
  }

  std::string pattern = (std::filesystem::temp_directory_path() / "kestro-engine-demo.XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("kestro_engine_demo: mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  std::optional<Failure> failure;
  try {
    failure = run(host_program, dir);
  } catch (const std::exception& error) {
    failure = Failure{error.what()};
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::cout.flush();
  if (failure) {
    std::cerr << "kestro_engine_demo: " << failure->reason << '\n';
    return 1;
  }
  return 0;
}
