// kestro_proxy_host end to end, as a client workload meets it: the real program in a network and
// mount namespace of its own, where the server workloads, the control plane and a cusp function's
// token endpoint have names of their own in /etc/hosts, and real clients that find the proxy
// through their environment (curl) or through a CONNECT tunnel (redis-cli, psql). Each test
// checks what the server workload received and every access event the control plane got.
//
// Every test is also a sentinel run: each credential, token, signing key and cusp-function value
// is a marker, the host logs at trace level, and after the host stopped no marker (nor an encoded
// form of one) may be in its output, in an access event or in its metrics.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestro/aws/credentials.hpp"
#include "kestro/aws/crypto.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/testing/aws/signature_check.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/peers/postgres_cluster.hpp"
#include "kestro/testing/peers/redis_server.hpp"
#include "kestro/testing/peers/run_program.hpp"
#include "kestro/testing/proxy_host/end_to_end_support.hpp"
#include "kestro/testing/services/private_network.hpp"

namespace kestro::testing::proxy_host {
namespace {

using nlohmann::json;
using peers::run_program;

constexpr auto kStartBound = std::chrono::seconds(30);
constexpr const char* kCurl = "/usr/bin/curl";

// Names of the private network; all of them are loopback there.
constexpr std::string_view kApiHost = "api.acme.test";
constexpr std::string_view kSignedHost = "signed.acme.test";
constexpr std::string_view kSecureHost = "secure.acme.test";
constexpr std::string_view kDirectHost = "direct.acme.test";
constexpr std::string_view kTokenHost = "token.acme.test";
constexpr std::string_view kCacheHost = "cache.acme.test";
constexpr std::string_view kDatabaseHost = "db.acme.test";
constexpr std::string_view kControlPlaneHost = "cp.acme.test";

// Every secret of a run starts with this, or is an encoding of one that does.
constexpr std::string_view kMarker = "SENTINEL-7f3a";

// The access key ID is a marker of its own shape (AWS IDs are upper-case letters and digits).
constexpr std::string_view kAccessKeyId = "AKIASENTINEL7F3A0001";
constexpr std::string_view kSecretKey = "SENTINEL-7f3a-secret-key/wJalrXUtnFEMI+K7MDENG";
constexpr std::string_view kSessionToken = "SENTINEL-7f3a-session-token";
constexpr std::string_view kSigningService = "execute-api";
constexpr std::string_view kSigningRegion = "eu-west-1";

constexpr std::string_view kAccessToken = "SENTINEL-7f3a-control-plane-access-token";
constexpr std::string_view kClientUser = "client:SENTINEL-7f3a-client-password";
constexpr std::string_view kServiceUser = "svc:SENTINEL-7f3a-basic-password";
constexpr std::string_view kCuspToken = "SENTINEL-7f3a-cusp-token";
constexpr std::string_view kCuspClientSecret = "SENTINEL-7f3a-cusp-client-secret";
constexpr std::string_view kCuspUser = "cusp-client:SENTINEL-7f3a-cusp-basic-password";
constexpr std::string_view kRedisPassword = "SENTINEL-7f3a-redis-password";
constexpr std::string_view kDatabasePassword = "SENTINEL-7f3a-database-password";

const std::map<std::string, std::string>& credentials() {
  static const std::map<std::string, std::string> values = {
      {"API_TOKEN", "SENTINEL-7f3a-api-token"},
      // Characters that the query encoding changes.
      {"API_KEY", "SENTINEL-7f3a api&key=/+"},
      {"BODY_TOKEN", "SENTINEL-7f3a-body-token"},
      {"BASIC", core::base64_encode(kServiceUser)},
      {"AK", std::string(kAccessKeyId)},
      {"SK", std::string(kSecretKey)},
      {"ST", std::string(kSessionToken)}};
  return values;
}

// Every form in which a secret of the run could show up.
std::vector<MarkerForm> marker_forms() {
  std::vector<MarkerForm> forms = {{"a marker", std::string(kMarker)},
                                   {"the access key ID", std::string(kAccessKeyId)}};
  std::vector<std::pair<std::string, std::string>> secrets(credentials().begin(),
                                                           credentials().end());
  secrets.insert(secrets.end(), {{"the access token", std::string(kAccessToken)},
                                 {"the client's basic credentials", std::string(kClientUser)},
                                 {"the service's basic credentials", std::string(kServiceUser)},
                                 {"the cusp token", std::string(kCuspToken)},
                                 {"the cusp client secret", std::string(kCuspClientSecret)},
                                 {"the cusp basic credentials", std::string(kCuspUser)},
                                 {"the redis password", std::string(kRedisPassword)},
                                 {"the database password", std::string(kDatabasePassword)}});
  for (const auto& [name, value] : secrets) {
    forms.push_back({name, value});
    forms.push_back({name + " in base64", core::base64_encode(value)});
  }
  return forms;
}

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "proxy_e2e_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

json tcp_endpoint(std::string_view protocol, std::string_view host, int port) {
  return json{{"applicationProtocol", protocol},
              {"tls", false},
              {"transportProtocol", "TCP"},
              {"host", host},
              {"port", port}};
}

// One inject section of HTTP filters, built member by member: a one-member braced list would
// read as an array.
json http_inject(json http) {
  json inject = json::object();
  inject["http"] = std::move(http);
  return inject;
}

// Whether `text` has `shape`: 'd' stands for a decimal digit, 'h' for a lower-case hex digit,
// anything else for itself.
bool has_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    if (shape[i] == 'd'   ? !digit
        : shape[i] == 'h' ? !(digit || (c >= 'a' && c <= 'f'))
                          : c != shape[i]) {
      return false;
    }
  }
  return true;
}

// The events with what differs from run to run in its stable form, once its shape is checked:
// every event ID (a v4 UUID, each used once) becomes "<event>", every time stamp "<time>", each
// connection ID "<connection N>" and each client port (the client's own ephemeral port)
// "<client port N>", numbered in order of first appearance.
json stable_form(const std::vector<json>& events) {
  json out = json::array();
  std::map<std::string, std::string> connections;
  std::map<std::string, std::string> client_ports;
  std::set<std::string> event_ids;
  const auto numbered = [](std::map<std::string, std::string>& seen, const std::string& key,
                           std::string_view what) {
    const auto it = seen.find(key);
    if (it != seen.end()) return it->second;
    return seen[key] = "<" + std::string(what) + " " + std::to_string(seen.size() + 1) + ">";
  };
  for (json event : events) {
    if (!event.contains("meta") || !event.contains("network")) {
      out.push_back(event);
      continue;
    }
    json& meta = event["meta"];
    const std::string id = meta.value("eventId", "");
    EXPECT_TRUE(has_shape(id, "hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << id;
    EXPECT_TRUE(event_ids.insert(id).second) << "event ID used twice: " << id;
    meta["eventId"] = "<event>";
    const std::string time = meta.value("timestamp", "");
    EXPECT_TRUE(has_shape(time, "dddd-dd-ddTdd:dd:dd.dddZ")) << time;
    meta["timestamp"] = "<time>";
    const std::string connection = meta.value("connectionId", "");
    EXPECT_TRUE(has_shape(connection, "hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << connection;
    meta["connectionId"] = numbered(connections, connection, "connection");
    json& port = event["network"]["clientWorkloadPort"];
    EXPECT_TRUE(port.is_number_unsigned() && port.get<std::uint64_t>() > 0) << port;
    port = numbered(client_ports, port.dump(), "client port");
    out.push_back(std::move(event));
  }
  return out;
}

// The port the agent's configuration names for the proxy; the host listens on it, as the agent
// does, which the private network leaves free.
constexpr std::uint16_t kProxyPort = 8000;

// An access event as these tests' directives make it, in its stable form.
json expected_event(std::string_view type, std::string_view connection,
                    std::string_view client_port, std::string_view host,
                    std::optional<int> server_port, std::string_view result,
                    json application = nullptr,
                    std::optional<std::string_view> identified_protocol = std::nullopt) {
  json meta = {
      {"action", "forward"},  {"connectionId", connection},          {"eventId", "<event>"},
      {"eventType", type},    {"policyId", directive::kDirectiveId}, {"severity", "Info"},
      {"timestamp", "<time>"}};
  if (identified_protocol) meta["identifiedProtocol"] = *identified_protocol;
  json event = {
      {"meta", meta},
      {"network",
       {{"clientWorkloadIP", "127.0.0.1"},
        {"clientWorkloadPort", client_port},
        {"proxyPort", kProxyPort},
        {"serverWorkloadHost", host},
        {"serverWorkloadIP", server_port ? json("127.0.0.1") : json()},
        {"serverWorkloadPort", server_port ? json(*server_port) : json()},
        {"transportProtocol", "TCP"}}},
      {"outcome", {{"result", result}}},
      {"version", "1.0.0"},
      {"workload",
       {{"client", {{"id", directive::kClientWorkloadId}, {"name", "my_client_workload"}}},
        {"server", {{"id", directive::kServerWorkloadId}, {"name", "my_server_workload"}}}}}};
  if (!application.is_null()) event["application"] = std::move(application);
  return event;
}

// The "application" member of an http.request event: the request's header fields as the client
// sent them, credentials redacted.
json http_request_part(std::string_view method, std::string_view uri,
                       std::vector<std::pair<std::string, std::string>> headers) {
  json fields = json::array();
  for (const auto& [name, value] : headers) fields.push_back({{name, value}});
  return {
      {"http",
       {{"headers", fields}, {"httpMethod", method}, {"httpVersion", "HTTP/1.1"}, {"uri", uri}}}};
}

// The "application" member of an http.response event for a text/plain answer of `length` bytes.
json http_response_part(int status, std::size_t length) {
  return {{"http",
           {{"headers", json::array({{{"content-type", "text/plain"}},
                                     {{"content-length", std::to_string(length)}}})},
            {"httpResponseCode", status},
            {"httpVersion", "HTTP/1.1"}}}};
}

// Compares as indented text, so that a failure shows a line-by-line difference.
void expect_events(const std::vector<json>& events, const json& expected) {
  EXPECT_EQ(stable_form(events).dump(1), expected.dump(1));
}

class ProxyHostEndToEndTest : public ::testing::Test {
 protected:
  // Once per process, before any thread starts: every thread and child started later shares
  // the private network.
  static void SetUpTestSuite() {
    // Every suite of the binary calls this; the process enters the network only once.
    static bool tried = false;
    if (std::exchange(tried, true)) return;
    services::HostEntries hosts;
    for (const auto name : {kApiHost, kSignedHost, kSecureHost, kDirectHost, kTokenHost, kCacheHost,
                            kDatabaseHost, kControlPlaneHost}) {
      hosts.emplace_back(std::string(name), "127.0.0.1");
    }
    auto entered = services::enter_private_network(hosts);
    if (!entered) unavailable_ = new std::string(entered.error().failure_line());
  }

  void SetUp() override {
    if (unavailable_ != nullptr) {
      GTEST_SKIP() << "needs a private network and mount namespace (root, unshare allowed): "
                   << *unavailable_;
    }
    dir_ = make_temp_dir();
    ca_pem_ = dir_ / "control-plane-ca.pem";
    write_text(ca_pem_, ca_.certificate_pem());
    server_ca_pem_ = dir_ / "server-ca.pem";
    write_text(server_ca_pem_, server_ca_.certificate_pem());
    control_plane_ =
        std::make_unique<ScenarioControlPlane>(ca_, std::string(kControlPlaneHost), credentials());
  }

  // The host against the control plane, logging at trace level, with its metrics endpoint.
  void start_host() {
    const std::vector<std::string> arguments = {
        "--listen",
        "127.0.0.1:" + std::to_string(kProxyPort),
        "--metrics",
        "127.0.0.1:0",
        "--control-plane",
        "https://" + std::string(kControlPlaneHost) + ":" + std::to_string(control_plane_->port()),
        "--access-token",
        std::string(kAccessToken),
        "--server-roots",
        server_ca_pem_.string()};
    const std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + ca_pem_.string(), "KESTRO_LOG_LEVEL=trace",
        "KESTRO_REGISTRATION_DELAY_WINDOW=0"};
    host_ = std::make_unique<HostRun>(KESTRO_PROXY_HOST_PATH, arguments, environment, dir_);
    ASSERT_TRUE(host_->started());
    const auto metrics = host_->wait_for_line("metrics on ", kStartBound);
    ASSERT_TRUE(metrics.has_value()) << host_->standard_error();
    metrics_port_ = port_of(*metrics);
    const auto listening = host_->wait_for_line("listening on ", kStartBound);
    ASSERT_TRUE(listening.has_value()) << host_->standard_error();
    proxy_port_ = port_of(*listening);
    ASSERT_EQ(proxy_port_, kProxyPort);
  }

  // The sentinel check, after every test that ran the host.
  void TearDown() override {
    // A host that never got to listen failed its test already; there is nothing to search.
    if (host_ && !finished_ && proxy_port_ != 0) finish();
    if (finished_) {
      // No record is written at trace level; debug lines show that the detail was on.
      EXPECT_NE(log_.find(" DEBUG "), std::string::npos) << "the host logged no detail";
      std::string events;
      for (const auto& event : events_) events += event.dump() + "\n";
      const std::pair<std::string_view, const std::string*> places[] = {
          {"the host's standard error", &log_},
          {"the host's standard output", &output_},
          {"the access events", &events},
          {"the metrics", &metrics_}};
      const auto forms = marker_forms();
      for (const auto& [place, text] : places) {
        for (const auto& found : markers_found(*text, forms)) {
          ADD_FAILURE() << found << "\n(in " << place << ")";
        }
      }
    }
    if (HasFailure() && !log_.empty()) {
      // The end of the host's log, for a failure in CI.
      std::size_t at = log_.size();
      for (int lines = 0; lines <= 150 && at != std::string::npos && at > 0; ++lines) {
        at = log_.rfind('\n', at - 1);
      }
      std::cerr << "---- the end of the host's log ----\n"
                << (at == std::string::npos ? log_ : log_.substr(at + 1));
    }
    host_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Reads the metrics, stops the host (which has it send every queued event) and keeps what it
  // wrote; returns the events the control plane received. The stop does not wait for open
  // tunnels, whose close events come once both ends have closed: with `queued`, the stop waits
  // until that many events are queued.
  const std::vector<json>& finish(std::optional<std::size_t> queued = std::nullopt) {
    finished_ = true;
    if (queued) {
      EXPECT_TRUE(host_->wait_for_standard_error(
          "Event queue has " + std::to_string(*queued) + " events.", kStartBound));
    }
    const auto metrics = plain_get(metrics_port_, "/metrics");
    EXPECT_TRUE(metrics.has_value()) << "no metrics";
    metrics_ = metrics.value_or("");
    EXPECT_NE(metrics_.find("# TYPE kestro_agent_proxy_"), std::string::npos) << metrics_;
    EXPECT_EQ(host_->stop(), 0);
    log_ = host_->standard_error();
    output_ = host_->standard_output();
    events_ = control_plane_->events();
    return events_;
  }

  // Runs curl with `arguments`; the proxy reaches it only through its environment.
  peers::ProgramRun curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {kCurl, "-sS"});
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port_);
    // curl reads only the lower-case name for http (the upper-case one is CGI's HTTP_PROXY header).
    auto run =
        run_program(arguments, {.environment = {"http_proxy=" + proxy, "HTTPS_PROXY=" + proxy}});
    EXPECT_TRUE(run.has_value()) << run.error().failure_line();
    return run ? std::move(*run) : peers::ProgramRun{};
  }

  static inline std::string* unavailable_ = nullptr;
  std::filesystem::path dir_;
  TestCa ca_{"Kestro E2E Control Plane CA"};
  TestCa server_ca_{"Kestro E2E Server CA"};
  std::filesystem::path ca_pem_;
  std::filesystem::path server_ca_pem_;
  std::unique_ptr<ScenarioControlPlane> control_plane_;
  std::unique_ptr<HostRun> host_;
  std::uint16_t proxy_port_ = 0;
  std::uint16_t metrics_port_ = 0;
  bool finished_ = false;
  std::string metrics_;
  std::string log_;
  std::string output_;
  std::vector<json> events_;
};

TEST_F(ProxyHostEndToEndTest, PlainHttpThroughTheProxyVariableGetsHeaderQueryAndBodyCredentials) {
  if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl (Debian package curl)";
  TestHttpServer server;
  server.set_handler([](const RecordedRequest&) { return ScriptedReply::text(201, "created"); });
  const auto port = server.port();
  json http = json::object();
  http["headers"] = json::array({{{"action", "replace"}, {"Authorization", "Bearer $API_TOKEN"}},
                                 {{"action", "replace"}, {"X-Service-Auth", "Basic $BASIC"}}});
  http["queryParameters"] = json::array({{{"action", "replace"}, {"key", "$API_KEY"}}});
  http["body"] =
      json::array({{{"action", "replace"}, {"path", "auth.token"}, {"value", "$BODY_TOKEN"}}});
  http["match"] = {{"type", "path"}, {"value", "/login"}};
  control_plane_->route(
      std::string(kApiHost),
      directive::with_inject(directive::base_directive(http_endpoint(kApiHost, port, false)),
                             http_inject(http)));
  start_host();

  const std::string authority = std::string(kApiHost) + ":" + std::to_string(port);
  const auto run = curl({"-A", "kestro-e2e", "-u", std::string(kClientUser), "-H",
                         "Content-Type: application/json", "--data",
                         R"({"auth": {"token": "placeholder"}, "user": "u1"})",
                         "http://" + authority + "/login?key=old&a=1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "created");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& received = requests[0];
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.target, "/login?key=SENTINEL-7f3a+api%26key%3D%2F%2B&a=1");
  EXPECT_EQ(received.headers.get_all("authorization"),
            std::vector<std::string_view>{"Bearer SENTINEL-7f3a-api-token"});
  EXPECT_EQ(received.headers.get_all("x-service-auth"),
            std::vector<std::string_view>{"Basic " + credentials().at("BASIC")});
  EXPECT_EQ(received.headers.get("host"), authority);
  EXPECT_EQ(received.body, R"({"auth":{"token":"SENTINEL-7f3a-body-token"},"user":"u1"})");

  // One directive asked for, and every call to the control plane carried the access token.
  EXPECT_EQ(control_plane_->policy_hosts(), std::vector<std::string>{std::string(kApiHost)});
  for (const auto& call : control_plane_->fake().calls()) {
    EXPECT_EQ(call.header("authorization"), "Bearer " + std::string(kAccessToken)) << call.method;
  }
  expect_events(
      finish(2),
      json::array({expected_event("http.request", "<connection 1>", "<client port 1>", kApiHost,
                                  std::nullopt, "Modified",
                                  http_request_part("POST", "http://" + authority + "/login",
                                                    {{"host", authority},
                                                     {"authorization", "***REDACTED***"},
                                                     {"user-agent", "kestro-e2e"},
                                                     {"accept", "*/*"},
                                                     {"content-type", "application/json"},
                                                     {"content-length", "48"}})),
                   expected_event("http.response", "<connection 1>", "<client port 1>", kApiHost,
                                  port, "Passthrough", http_response_part(201, 7))}));
}

// The parameter: the signature version, "4" or "4a".
class ProxyHostSigningEndToEndTest : public ProxyHostEndToEndTest,
                                     public ::testing::WithParamInterface<std::string> {};

TEST_P(ProxyHostSigningEndToEndTest, APlainRequestIsSignedAsAnIndependentVerifierAccepts) {
  if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl (Debian package curl)";
  const bool v4 = GetParam() == "4";
  TestHttpServer server;
  server.set_handler([](const RecordedRequest&) { return ScriptedReply::text(200, "signed"); });
  const auto port = server.port();
  json aws = {{"version", GetParam()}, {"serviceName", kSigningService}, {"region", kSigningRegion},
              {"accessKeyId", "$AK"},  {"secretAccessKey", "$SK"},       {"sessionToken", "$ST"}};
  json http = json::object();
  http["signature"] = json::object();
  http["signature"]["aws"] = aws;
  control_plane_->route(
      std::string(kSignedHost),
      directive::with_inject(directive::base_directive(http_endpoint(kSignedHost, port, false)),
                             http_inject(http)));
  start_host();

  const std::string authority = std::string(kSignedHost) + ":" + std::to_string(port);
  const std::string body = "{\"item\": 42}";
  const auto run = curl({"-A", "kestro-e2e", "-X", "PUT", "-H", "Content-Type: application/json",
                         "--data-binary", body, "http://" + authority + "/v1/items/42?b=2&a=1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "signed");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& received = requests[0];
  EXPECT_EQ(received.body, body);
  const auto authorizations = received.headers.get_all("authorization");
  ASSERT_EQ(authorizations.size(), 1u);
  const auto dates = received.headers.get_all("x-amz-date");
  ASSERT_EQ(dates.size(), 1u);
  const std::string amz_date(dates.front());
  EXPECT_EQ(received.headers.get_all("x-amz-security-token"),
            std::vector<std::string_view>{kSessionToken});
  const auto authorization = aws::parse_authorization(authorizations.front());
  std::vector<std::pair<std::string, std::string>> signed_headers;
  for (const auto& name : authorization.signed_headers) {
    const auto values = received.headers.get_all(name);
    EXPECT_EQ(values.size(), 1u) << name;
    signed_headers.emplace_back(name, values.empty() ? "" : std::string(values.front()));
  }

  // Verified without our signer: botocore recomputes a version 4 authorization from the keys and
  // the request as the server workload received it; OpenSSL verifies a version 4a signature.
  std::optional<std::string> python;
  if (v4) {
    EXPECT_EQ(authorization.algorithm, "AWS4-HMAC-SHA256");
    EXPECT_EQ(authorization.credential, std::string(kAccessKeyId) + "/" + amz_date.substr(0, 8) +
                                            "/" + std::string(kSigningRegion) + "/" +
                                            std::string(kSigningService) + "/aws4_request");
    python = aws::botocore_python();
    if (python) {
      const auto body_file = dir_ / "received-body";
      write_text(body_file, received.body);
      aws::BotocoreInput input;
      input.method = received.method;
      input.url = "http://" + authority + received.target;
      input.headers = signed_headers;
      input.body_file = body_file.string();
      input.amz_date = amz_date;
      input.access_key = kAccessKeyId;
      input.secret_key = kSecretKey;
      input.session_token = kSessionToken;
      input.service = kSigningService;
      input.region = kSigningRegion;
      EXPECT_EQ(aws::botocore_authorization(*python, input), authorizations.front());
    }
  } else {
    EXPECT_EQ(authorization.algorithm, "AWS4-ECDSA-P256-SHA256");
    EXPECT_EQ(authorization.credential, std::string(kAccessKeyId) + "/" + amz_date.substr(0, 8) +
                                            "/" + std::string(kSigningService) + "/aws4_request");
    EXPECT_EQ(received.headers.get_all("x-amz-region-set"),
              std::vector<std::string_view>{kSigningRegion});
    const ::kestro::aws::Credentials keys{std::string(kAccessKeyId),
                                          ::kestro::aws::Secret(std::string(kSecretKey)),
                                          std::nullopt, ""};
    const auto key = ::kestro::aws::derive_sigv4a_key(keys);
    ASSERT_TRUE(key.has_value());
    const aws::ReceivedRequest request{
        received.method, "/v1/items/42", "b=2&a=1", signed_headers,
        ::kestro::aws::hex_encode(::kestro::aws::sha256(received.body))};
    EXPECT_TRUE(aws::ecdsa_verify(
        key->public_key(),
        aws::v4a_string_to_sign(request, authorization.signed_headers, amz_date, kSigningService),
        authorization.signature));
  }

  expect_events(
      finish(2),
      json::array({expected_event("http.request", "<connection 1>", "<client port 1>", kSignedHost,
                                  std::nullopt, "Modified",
                                  http_request_part("PUT", "http://" + authority + "/v1/items/42",
                                                    {{"host", authority},
                                                     {"user-agent", "kestro-e2e"},
                                                     {"accept", "*/*"},
                                                     {"content-type", "application/json"},
                                                     {"content-length", "12"}})),
                   expected_event("http.response", "<connection 1>", "<client port 1>", kSignedHost,
                                  port, "Passthrough", http_response_part(200, 6))}));
  if (v4 && !python) {
    GTEST_SKIP() << "the signature was checked for its shape only: no python3 with botocore "
                    "(Debian package python3-botocore)";
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ProxyHostSigningEndToEndTest, ::testing::Values("4", "4a"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "4" ? std::string("V4") : std::string("V4a");
                         });

TEST_F(ProxyHostEndToEndTest, HttpsThroughTheProxyVariableIsDecryptedAndGetsACuspFunctionsToken) {
  if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl (Debian package curl)";
  TestHttpServer token_endpoint;
  token_endpoint.on(
      "/token",
      ScriptedReply::text(
          200,
          json{{"access_token", kCuspToken}, {"token_type", "Bearer"}, {"expires_in", 3600}}.dump(),
          "application/json"));
  TestHttpServer server(server_ca_.issue_server({std::string(kSecureHost)}, {}));
  server.set_handler([](const RecordedRequest& request) {
    return ScriptedReply::text(200, "secure " + request.path());
  });
  const auto port = server.port();
  const json function = {
      {"type", "credential"},
      {"data",
       {{"httpRequest",
         {{"method", "POST"},
          {"host", kTokenHost},
          {"port", token_endpoint.port()},
          {"path", "/token"},
          {"tls", false},
          {"timeoutConnect", 5},
          {"timeout", 30},
          {"headers",
           json::array({{{"Authorization", "Basic " + core::base64_encode(kCuspUser)}}})},
          {"template",
           {{"type", "json"},
            {"data",
             {{"grant_type", "client_credentials"}, {"client_secret", kCuspClientSecret}}}}}}},
        {"responseQuery",
         json::array({{{"fieldTemplate", "$PROXY_TOKEN"},
                       {"valueCollect",
                        {{"type", "http.body"}, {"format", "json"}, {"path", "access_token"}}},
                       {"cacheWith",
                        {{"type", "http.body"}, {"format", "json"}, {"path", "expires_in"}}}}})}}}};
  json http = json::object();
  http["headers"] =
      json::array({{{"action", "replace"}, {"Authorization", "Bearer $PROXY_TOKEN"}}});
  json directive = directive::with_inject(
      directive::base_directive(http_endpoint(kSecureHost, port, true)), http_inject(http));
  directive = directive::with_client_workload_tls(directive);
  directive = directive::with_cusp_functions(directive, json::array({function}));
  control_plane_->route(std::string(kSecureHost), directive);
  start_host();

  // Two requests in one tunnel; the client trusts the control plane's CA alone, so only a
  // certificate that the host had issued for the tunnel satisfies it.
  const std::string origin = "https://" + std::string(kSecureHost) + ":" + std::to_string(port);
  const auto run =
      curl({"-A", "kestro-e2e", "--cacert", ca_pem_.string(), origin + "/a", origin + "/b?page=2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "secure /asecure /b");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/b?page=2");
  for (const auto& request : requests) {
    EXPECT_EQ(request.headers.get_all("authorization"),
              std::vector<std::string_view>{"Bearer " + std::string(kCuspToken)});
  }
  // The token was fetched once, as the function describes it; the control plane was asked for a
  // certificate and for no credential.
  const auto token_requests = token_endpoint.requests();
  ASSERT_EQ(token_requests.size(), 1u);
  EXPECT_EQ(token_requests[0].method, "POST");
  EXPECT_EQ(token_requests[0].headers.get("authorization"),
            "Basic " + core::base64_encode(kCuspUser));
  EXPECT_EQ(json::parse(token_requests[0].body, nullptr, false),
            (json{{"grant_type", "client_credentials"}, {"client_secret", kCuspClientSecret}}));
  EXPECT_EQ(control_plane_->fake().calls("GetCertificate").size(), 1u);
  EXPECT_TRUE(control_plane_->fake().calls("GetCredentials").empty());

  // Inside the tunnel the requests are in origin form, and so are their URIs.
  const std::string authority = std::string(kSecureHost) + ":" + std::to_string(port);
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"host", authority}, {"user-agent", "kestro-e2e"}, {"accept", "*/*"}};
  expect_events(
      finish(4),
      json::array({expected_event("http.request", "<connection 1>", "<client port 1>", kSecureHost,
                                  std::nullopt, "Modified", http_request_part("GET", "/a", sent)),
                   expected_event("http.response", "<connection 1>", "<client port 1>", kSecureHost,
                                  port, "Passthrough", http_response_part(200, 9)),
                   expected_event("http.request", "<connection 1>", "<client port 1>", kSecureHost,
                                  std::nullopt, "Modified", http_request_part("GET", "/b", sent)),
                   expected_event("http.response", "<connection 1>", "<client port 1>", kSecureHost,
                                  port, "Passthrough", http_response_part(200, 9))}));
}

TEST_F(ProxyHostEndToEndTest, HttpsPassesThroughWhenTheClientWorkloadHasNoTls) {
  if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl (Debian package curl)";
  TestHttpServer server(server_ca_.issue_server({std::string(kDirectHost)}, {}));
  server.set_handler([](const RecordedRequest&) { return ScriptedReply::text(200, "direct"); });
  const auto port = server.port();
  // Filters that would inject, were the tunnel decrypted.
  json http = json::object();
  http["headers"] = json::array({{{"action", "replace"}, {"Authorization", "Bearer $API_TOKEN"}}});
  control_plane_->route(
      std::string(kDirectHost),
      directive::with_inject(directive::base_directive(http_endpoint(kDirectHost, port, true)),
                             http_inject(http)));
  start_host();

  // The client trusts the server's CA alone: the server's own certificate reaches it.
  const auto run =
      curl({"-A", "kestro-e2e", "--cacert", server_ca_pem_.string(),
            "https://" + std::string(kDirectHost) + ":" + std::to_string(port) + "/direct"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "direct");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].headers.get_all("authorization").empty());
  EXPECT_TRUE(control_plane_->fake().calls("GetCredentials").empty());
  EXPECT_TRUE(control_plane_->fake().calls("GetCertificate").empty());

  expect_events(finish(2),
                json::array({expected_event("tcp.open", "<connection 1>", "<client port 1>",
                                            kDirectHost, port, "Passthrough"),
                             expected_event("tcp.close", "<connection 1>", "<client port 1>",
                                            kDirectHost, port, "Passthrough")}));
}

TEST_F(ProxyHostEndToEndTest, RedisCliThroughAPassthroughTunnel) {
  using peers::RedisServer;
  if (auto reason = RedisServer::unavailable_reason()) GTEST_SKIP() << *reason;
  auto redis = RedisServer::start();
  ASSERT_TRUE(redis.has_value()) << redis.error().failure_line();
  const int port = (*redis)->port();
  control_plane_->route(std::string(kCacheHost),
                        directive::base_directive(tcp_endpoint("Redis", kCacheHost, port)));
  start_host();

  // The client's own password, set through the tunnel and then sent with every command: the
  // tunnelled bytes reach no log line.
  ConnectRelay relay(proxy_port_, std::string(kCacheHost) + ":" + std::to_string(port));
  const std::vector<std::string> cli = {RedisServer::kClient, "-h", "127.0.0.1", "-p",
                                        std::to_string(relay.port())};
  const peers::ProgramOptions with_password = {
      .environment = {"REDISCLI_AUTH=" + std::string(kRedisPassword)}};
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
      {{"CONFIG", "SET", "requirepass", std::string(kRedisPassword)}, "OK\n"},
      {{"SET", "k", "v 1"}, "OK\n"},
      {{"GET", "k"}, "v 1\n"}};
  for (const auto& [arguments, answer] : commands) {
    auto command = cli;
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto run = run_program(
        command, arguments.front() == "CONFIG" ? peers::ProgramOptions{} : with_password);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->out, answer) << arguments.front() << ": " << run->err;
  }
  EXPECT_EQ(relay.answers(), std::vector<std::string>(3, "HTTP/1.1 200 OK"));

  json expected = json::array();
  for (const std::string n : {"1", "2", "3"}) {
    for (const auto type : {"tcp.open", "tcp.close"}) {
      expected.push_back(expected_event(type, "<connection " + n + ">", "<client port " + n + ">",
                                        kCacheHost, port, "Passthrough", nullptr, "redis"));
    }
  }
  expect_events(finish(6), expected);
}

TEST_F(ProxyHostEndToEndTest, PsqlThroughAPassthroughTunnel) {
  using peers::PostgresCluster;
  if (auto reason = PostgresCluster::unavailable_reason()) GTEST_SKIP() << *reason;
  auto cluster = PostgresCluster::start();
  ASSERT_TRUE(cluster.has_value()) << cluster.error().failure_line();
  const int port = (*cluster)->port();
  control_plane_->route(std::string(kDatabaseHost),
                        directive::base_directive(tcp_endpoint("Postgres", kDatabaseHost, port)));
  start_host();

  ConnectRelay relay(proxy_port_, std::string(kDatabaseHost) + ":" + std::to_string(port));
  // "prefer" sends the SSL request first, which the server (SSL off) declines. The statement
  // gives the role a password: tunnelled bytes that hold a secret.
  const auto run =
      run_program({PostgresCluster::kClient, "-h", "127.0.0.1", "-p", std::to_string(relay.port()),
                   "-U", (*cluster)->user(), "-d", (*cluster)->database(), "-Atc",
                   "ALTER ROLE " + (*cluster)->user() + " PASSWORD '" +
                       std::string(kDatabasePassword) + "'; select 6 * 7"},
                  {.environment = {"PGSSLMODE=prefer"}});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "ALTER ROLE\n42\n") << run->err;

  expect_events(
      finish(2),
      json::array({expected_event("tcp.open", "<connection 1>", "<client port 1>", kDatabaseHost,
                                  port, "Passthrough", nullptr, "postgres"),
                   expected_event("tcp.close", "<connection 1>", "<client port 1>", kDatabaseHost,
                                  port, "Passthrough", nullptr, "postgres")}));
}

}  // namespace
}  // namespace kestro::testing::proxy_host
