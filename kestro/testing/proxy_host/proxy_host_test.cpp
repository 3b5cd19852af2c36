// The kestro_proxy_host program as a process: it announces its listener, hands a connection to
// the engine, stops on a signal with status 0 and refuses a bad command line with status 2. Then
// the engine end to end, behind the real program, with real clients: curl as a proxy client,
// HTTPS to a server workload in absolute form, 64 MiB bodies both ways in flat memory, requests
// signed for AWS and checked by an independent verifier, a cusp function's token injected and
// cached, the engine's own answers to odd requests on a raw socket, and the control-plane calls
// of many connections at once sharing one HTTP/2 connection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestro.pb.h"
#include "kestro/aws/credentials.hpp"
#include "kestro/aws/crypto.hpp"
#include "kestro/proxy/protocols/http/http_body.hpp"
#include "kestro/testing/aws/signature_check.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"
#include "kestro/testing/proxy_host/host_test_support.hpp"

extern char** environ;

namespace kestro::testing::proxy_host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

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

TEST_F(ProxyHostTest, TheServerIsAskedToCloseWhileTheClientKeepsItsConnection) {
  TestHttpServer server;
  server.on("/first", ScriptedReply::text(200, "first"));
  server.on("/second", ScriptedReply::text(200, "second"));
  HostProcess host({"--listen", "127.0.0.1:0", "--server-roots", empty_roots_.string()}, dir_);
  const auto address = host.next_listening_address();
  ASSERT_TRUE(address.has_value()) << host.standard_error();
  const auto proxy_port =
      static_cast<asio::ip::port_type>(std::stoul(address->substr(address->find(':') + 1)));
  const std::string origin = "127.0.0.1:" + std::to_string(server.port());

  struct Case {
    std::string version;
    std::string fields;
    // The Connection field that the server receives.
    std::string connection;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "", "close"},
      // The client's own keep-alive is not passed on.
      {"HTTP/1.1", "Connection: keep-alive\r\n", "close"},
      // The client's own tokens belong to its hop.
      {"HTTP/1.1", "Connection: Keep-Alive, X-Hop\r\nX-Hop: 1\r\n", "close"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.fields);
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), proxy_port});
    beast::flat_buffer buffer;
    // Both requests on one client connection: it stays open after the first answer.
    for (const std::string path : {"/first", "/second"}) {
      const std::string request = "GET http://" + origin + path + " " + c.version +
                                  "\r\nHost: " + origin + "\r\n" + c.fields + "\r\n";
      boost::system::error_code ec;
      asio::write(client, asio::buffer(request), ec);
      ASSERT_FALSE(ec) << ec.message();
      beast::http::response<beast::http::string_body> response;
      beast::http::read(client, buffer, response, ec);
      ASSERT_FALSE(ec) << path << ": " << ec.message() << "\n" << host.standard_error();
      EXPECT_EQ(response.result_int(), 200);
      EXPECT_EQ(response.body(), path.substr(1));
      EXPECT_FALSE(
          beast::http::token_list(response[beast::http::field::connection]).exists("close"));
      ++sent;
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), sent);
    for (std::size_t i = sent - 2; i < sent; ++i) {
      const auto connection = requests[i].headers.get("connection");
      EXPECT_EQ(connection.value_or("<none>"), c.connection);
    }
  }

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

INSTANTIATE_TEST_SUITE_P(Signals, ProxyHostStopTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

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
        BadCommandLine{"ControlPlaneRootsWithoutControlPlane",
                       {"--listen", "127.0.0.1:0", "--control-plane-roots", "EMPTY_ROOTS"}},
        BadCommandLine{"UnreadableControlPlaneRoots",
                       {"--listen", "127.0.0.1:0", "--control-plane", "https://cp.example.test",
                        "--access-token", "a", "--control-plane-roots", "MISSING_FILE"}},
        BadCommandLine{"UnparsableControlPlaneRoots",
                       {"--listen", "127.0.0.1:0", "--control-plane", "https://cp.example.test",
                        "--access-token", "a", "--control-plane-roots", "BAD_PEM"}},
        BadCommandLine{"UnreadableRoots",
                       {"--listen", "127.0.0.1:0", "--server-roots", "MISSING_FILE"}},
        BadCommandLine{"UnparsableRoots",
                       {"--listen", "127.0.0.1:0", "--server-roots", "BAD_PEM"}}),
    [](const ::testing::TestParamInfo<BadCommandLine>& info) { return info.param.name; });

// ---- The engine end to end, with real clients ----

using tcp = asio::ip::tcp;

// A program run to its end: its exit status (or 128 + signal) and its standard output.
struct ProgramRun {
  int status = -1;
  std::string output;
};

ProgramRun run_program(const std::vector<std::string>& arguments) {
  ProgramRun run;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> argv_text = arguments;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A clean environment: no proxy variables or user configuration reach the client.
  std::string path_entry = "PATH=/usr/bin:/bin";
  std::vector<char*> env = {path_entry.data(), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, argv_text.front().c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv_text.front();
    close(out[0]);
    return run;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return run;
}

std::optional<std::string> find_curl() {
  for (const char* candidate : {"/usr/bin/curl", "/usr/local/bin/curl", "/bin/curl"}) {
    if (access(candidate, X_OK) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

// The last response head curl dumped (after any interim 100 Continue): status and headers with
// lower-case names.
struct DumpedHead {
  int status = 0;
  std::map<std::string, std::string> headers;
};

DumpedHead last_head(const std::string& dump) {
  DumpedHead head;
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      head = DumpedHead{};
      const auto space = line.find(' ');
      if (space != std::string::npos) head.status = std::stoi(line.substr(space + 1, 3));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    head.headers[name] = value;
  }
  return head;
}

// Whether the peer has ended the connection (end of stream, or a reset when it closed with
// unread input).
bool peer_closed(tcp::socket& socket) {
  char byte;
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// ---- curl through the proxy ----

struct CurlCase {
  std::string name;
  std::vector<std::string> arguments;  // curl options for the request itself
  std::string path;
  ScriptedReply reply;
  int status;
  std::string body;
  std::optional<std::string> location;
  std::string server_method;
  std::string server_body;
};

class ProxyHostCurlTest : public ProxyHostTest, public ::testing::WithParamInterface<CurlCase> {};

TEST_P(ProxyHostCurlTest, PassesTheExchangeThrough) {
  const auto curl = find_curl();
  if (!curl) GTEST_SKIP() << "curl is not installed";
  const CurlCase& c = GetParam();
  TestHttpServer server;
  server.on(c.path.substr(0, c.path.find('?')), c.reply);
  HostProcess host({"--listen", "127.0.0.1:0", "--server-roots", empty_roots_.string()}, dir_);
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  const auto head_file = dir_ / "head.txt";
  const auto body_file = dir_ / "body.txt";
  // -q first: no curlrc; no -L: a redirect is the answer, not followed.
  std::vector<std::string> arguments = {*curl,
                                        "-q",
                                        "-sS",
                                        "--max-time",
                                        "60",
                                        "--noproxy",
                                        "",
                                        "--proxy",
                                        "http://127.0.0.1:" + std::to_string(proxy_port),
                                        "-D",
                                        head_file.string(),
                                        "-o",
                                        body_file.string()};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  arguments.push_back(server.url(c.path));
  const auto run = run_program(arguments);
  ASSERT_EQ(run.status, 0) << host.standard_error();

  const auto head = last_head(read_text(head_file));
  EXPECT_EQ(head.status, c.status);
  EXPECT_EQ(read_text(body_file), c.body);
  if (c.location) {
    ASSERT_TRUE(head.headers.contains("location"));
    EXPECT_EQ(head.headers.at("location"), *c.location);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, c.server_method);
  EXPECT_EQ(requests[0].target, c.path);
  EXPECT_EQ(requests[0].body, c.server_body);
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, ProxyHostCurlTest,
    ::testing::Values(CurlCase{"Get",
                               {},
                               "/hello?from=curl",
                               ScriptedReply::text(200, "hello through the proxy"),
                               200,
                               "hello through the proxy",
                               std::nullopt,
                               "GET",
                               ""},
                      CurlCase{"PostWithBody",
                               {"--data-binary", "name=value&other=two\nlines"},
                               "/submit",
                               ScriptedReply::text(201, "created"),
                               201,
                               "created",
                               std::nullopt,
                               "POST",
                               "name=value&other=two\nlines"},
                      CurlCase{
                          "FoundElsewhere",
                          {},
                          "/old",
                          ScriptedReply::redirect(302, "http://elsewhere.example.test/new?q=1"),
                          302,
                          "",
                          "http://elsewhere.example.test/new?q=1",
                          "GET",
                          ""},
                      CurlCase{"PermanentRelative",
                               {"-X", "PUT", "--data-binary", "kept"},
                               "/moved",
                               ScriptedReply::redirect(308, "/relative/next"),
                               308,
                               "",
                               "/relative/next",
                               "PUT",
                               "kept"}),
    [](const ::testing::TestParamInfo<CurlCase>& info) { return info.param.name; });

// ---- HTTPS to the server workload ----

struct HttpsCase {
  std::string name;
  bool trust_test_ca;
  int status;
  std::string body;
  std::size_t server_requests;
};

class ProxyHostHttpsTest : public ProxyHostTest, public ::testing::WithParamInterface<HttpsCase> {};

TEST_P(ProxyHostHttpsTest, VerifiesTheServerWorkloadAgainstItsRoots) {
  const HttpsCase& c = GetParam();
  TestCa ca;
  TestHttpServer server(ca.issue_server());
  server.on("/", ScriptedReply::text(200, "hello over tls"));
  const auto roots = dir_ / "ca.pem";
  write_text(roots, ca.certificate_pem());
  HostProcess host({"--listen", "127.0.0.1:0", "--server-roots",
                    c.trust_test_ca ? roots.string() : empty_roots_.string()},
                   dir_);
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  asio::io_context io;
  auto client = connect_client(io, proxy_port);
  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  asio::write(client, asio::buffer("GET https://" + origin + "/ HTTP/1.1\r\nHost: " + origin +
                                   "\r\nConnection: close\r\n\r\n"));
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  boost::system::error_code ec;
  beast::http::read(client, buffer, response, ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << host.standard_error();
  EXPECT_EQ(response.result_int(), c.status);
  EXPECT_EQ(response.body(), c.body);
  EXPECT_EQ(server.requests().size(), c.server_requests);
}

INSTANTIATE_TEST_SUITE_P(Roots, ProxyHostHttpsTest,
                         ::testing::Values(HttpsCase{"TrustedCa", true, 200, "hello over tls", 1},
                                           HttpsCase{"NoRoots", false, 504, "", 0}),
                         [](const ::testing::TestParamInfo<HttpsCase>& info) {
                           return info.param.name;
                         });

// ---- Destinations from the control plane's directive ----

// Sends one GET in absolute form for `origin` through the host and reads the answer.
beast::http::response<beast::http::string_body> get_through(asio::ip::port_type proxy_port,
                                                            const std::string& origin,
                                                            const std::string& path) {
  asio::io_context io;
  auto client = connect_client(io, proxy_port);
  asio::write(client, asio::buffer("GET http://" + origin + path + " HTTP/1.1\r\nHost: " + origin +
                                   "\r\nConnection: close\r\n\r\n"));
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  boost::system::error_code ec;
  beast::http::read(client, buffer, response, ec);
  EXPECT_FALSE(ec) << ec.message();
  return response;
}

TEST_F(ProxyHostTest, ForwardsToThePortAndOverTheTlsThatTheDirectiveNames) {
  TestCa ca;
  TestHttpServer secure(ca.issue_server());
  secure.on("/x", ScriptedReply::text(200, "over tls"));
  TestHttpServer plain;
  const auto roots = dir_ / "ca.pem";
  write_text(roots, ca.certificate_pem());
  auto control_plane = directive_control_plane(
      ca, directive_to("127.0.0.1", static_cast<std::uint16_t>(secure.port()), true));
  auto arguments = control_plane_host_arguments(*control_plane);
  arguments.insert(arguments.end(), {"--server-roots", roots.string()});
  HostProcess host(arguments, dir_, {"SSL_CERT_FILE=" + roots.string()});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  const std::string origin = "127.0.0.1:" + std::to_string(plain.port());
  const auto response = get_through(proxy_port, origin, "/x?q=1");
  EXPECT_EQ(response.result_int(), 200) << host.standard_error();
  EXPECT_EQ(response.body(), "over tls");
  ASSERT_EQ(secure.requests().size(), 1u);
  EXPECT_EQ(secure.requests()[0].target, "/x?q=1");
  EXPECT_TRUE(plain.requests().empty());
  const auto calls = control_plane->calls("GetPolicy");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer e2e-access-token");
}

TEST_F(ProxyHostTest, ADirectiveForAnotherHostChangesNoDestinationAndIsReported) {
  TestCa ca;
  TestHttpServer plain;
  plain.on("/y", ScriptedReply::text(200, "as asked"));
  const auto roots = dir_ / "ca.pem";
  write_text(roots, ca.certificate_pem());
  auto control_plane =
      directive_control_plane(ca, directive_to("elsewhere.example.test", 443, true));
  auto arguments = control_plane_host_arguments(*control_plane);
  arguments.insert(arguments.end(), {"--server-roots", roots.string()});
  HostProcess host(arguments, dir_, {"SSL_CERT_FILE=" + roots.string()});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  const std::string origin = "127.0.0.1:" + std::to_string(plain.port());
  const auto response = get_through(proxy_port, origin, "/y");
  EXPECT_EQ(response.result_int(), 200) << host.standard_error();
  EXPECT_EQ(response.body(), "as asked");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_TRUE(host.wait_for_standard_error(
      "Directive host 'elsewhere.example.test' does not match the original host '127.0.0.1'"))
      << host.standard_error();
}

// ---- Credentials injected into headers, query and JSON bodies ----

// The credentials that the injection control plane holds, by name.
const std::map<std::string, std::string>& injection_credentials() {
  static const std::map<std::string, std::string> values = {
      {"API_TOKEN", "tok-e2e-5b1c9d"}, {"API_KEY", "k e&y-7f3a"}, {"BODY_TOKEN", "body-e2e-2c8e"}};
  return values;
}

std::optional<controlplane::Answer> credentials_for(const controlplane::RecordedCall& call) {
  return credentials_from(injection_credentials(), call);
}

std::string gzip(std::string_view bytes) {
  auto encoded = ::kestro::proxy::protocols::http::GzipCodec().encode(bytes);
  EXPECT_TRUE(encoded.has_value());
  return encoded ? *encoded : std::string();
}

std::string gunzip(std::string_view bytes) {
  auto decoded = ::kestro::proxy::protocols::http::GzipCodec().decode(bytes, 1 << 20);
  EXPECT_TRUE(decoded.has_value()) << decoded.error();
  return decoded ? *decoded : std::string();
}

// Sends `head` (request line and header fields, each line ending in CRLF, without the empty line)
// and `body` through the host, and reads the answer.
beast::http::response<beast::http::string_body> exchange(asio::ip::port_type proxy_port,
                                                         const std::string& head,
                                                         const std::string& body) {
  asio::io_context io;
  auto client = connect_client(io, proxy_port);
  asio::write(client, asio::buffer(head + "Connection: close\r\n\r\n" + body));
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  boost::system::error_code ec;
  beast::http::read(client, buffer, response, ec);
  EXPECT_FALSE(ec) << ec.message();
  return response;
}

// GET /metrics from the host's metrics endpoint.
beast::http::response<beast::http::string_body> scrape_metrics(asio::ip::port_type port) {
  asio::io_context io;
  auto client = connect_client(io, port);
  asio::write(client, asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: metrics\r\n\r\n")));
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  boost::system::error_code ec;
  beast::http::read(client, buffer, response, ec);
  EXPECT_FALSE(ec) << ec.message();
  return response;
}

// Stops `host`, which has every queued event sent, and checks that none of `secrets` is in them.
void expect_no_secret_in_events(HostProcess& host,
                                const controlplane::FakeControlPlane& control_plane,
                                const std::vector<std::string_view>& secrets) {
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(), 0) << host.standard_error();
  const auto events = reported_events(control_plane);
  EXPECT_FALSE(events.empty());
  for (const auto& event : events) {
    const std::string text = event.dump();
    for (const auto secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " is in the event " << text;
    }
  }
}

class ProxyHostInjectionTest : public ProxyHostTest {
 protected:
  void SetUp() override {
    ProxyHostTest::SetUp();
    server_.set_handler([](const RecordedRequest&) { return ScriptedReply::text(200, "ok"); });
    nlohmann::json directive = directive_to("127.0.0.1", server_.port(), false);
    directive = directive::with_inject(
        directive,
        {{"http",
          {{"headers", nlohmann::json::array(
                           {{{"action", "replace"}, {"Authorization", "Bearer $API_TOKEN"}}})},
           {"queryParameters",
            nlohmann::json::array({{{"action", "replace"}, {"key", "$API_KEY"}}})},
           {"body",
            nlohmann::json::array(
                {{{"action", "replace"}, {"path", "auth.token"}, {"value", "$BODY_TOKEN"}}})},
           {"match", {{"type", "path"}, {"value", "/login"}}}}}});
    directive["targetWorkload"]["collect"] = nlohmann::json::array(
        {{{"type", "http.header"}, {"format", "text"}, {"path", "x-tenant"}}});
    control_plane_ = directive_control_plane(ca_, directive, credentials_for);

    const auto roots = dir_ / "ca.pem";
    write_text(roots, ca_.certificate_pem());
    auto arguments = control_plane_host_arguments(*control_plane_);
    arguments.insert(arguments.end(), {"--metrics", "127.0.0.1:0"});
    host_ = std::make_unique<HostProcess>(
        arguments, dir_, std::vector<std::string>{"SSL_CERT_FILE=" + roots.string()});
    const auto metrics_address = host_->next_address("metrics on ");
    ASSERT_TRUE(metrics_address.has_value()) << host_->standard_error();
    metrics_port_ = static_cast<asio::ip::port_type>(
        std::stoul(metrics_address->substr(metrics_address->rfind(':') + 1)));
    proxy_port_ = host_->next_listening_port();
    ASSERT_NE(proxy_port_, 0) << host_->standard_error();
    origin_ = "127.0.0.1:" + std::to_string(server_.port());
  }

  // The request line for `path_and_query` in absolute form and its Host field.
  std::string start(std::string_view method, std::string_view path_and_query) const {
    return std::string(method) + " http://" + origin_ + std::string(path_and_query) +
           " HTTP/1.1\r\nHost: " + origin_ + "\r\n";
  }

  RecordedRequest last_received() const {
    const auto requests = server_.requests();
    if (requests.empty()) {
      ADD_FAILURE() << "the server workload received nothing\n" << host_->standard_error();
      return {};
    }
    return requests.back();
  }

  TestCa ca_;
  TestHttpServer server_;
  std::unique_ptr<controlplane::FakeControlPlane> control_plane_;
  std::unique_ptr<HostProcess> host_;
  asio::ip::port_type proxy_port_ = 0;
  asio::ip::port_type metrics_port_ = 0;
  std::string origin_;
};

TEST_F(ProxyHostInjectionTest, HeadersAndQueryCarryTheCredentialsFromTheCache) {
  const std::string head = start("GET", "/items?a=1&key=old&a=2") +
                           "Authorization: Basic Y2xpZW50\r\nauthorization: Basic b3RoZXI=\r\n"
                           "X-Tenant: t1\r\n";
  EXPECT_EQ(exchange(proxy_port_, head, "").result_int(), 200) << host_->standard_error();
  auto received = last_received();
  EXPECT_EQ(received.headers.get_all("authorization"),
            std::vector<std::string_view>{"Bearer tok-e2e-5b1c9d"});
  EXPECT_EQ(received.target, "/items?key=k+e%26y-7f3a&a=1&a=2");

  // The credentials named by the three phases were asked for once, each with the collected data.
  const auto calls = control_plane_->calls("GetCredentials");
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) {
    const auto request =
        nlohmann::json::parse(call.request_as<kestro::CredentialsRequest>().credentials_request());
    EXPECT_EQ(request["collection"],
              nlohmann::json::parse(R"([{"path":"x-tenant","type":"http.header","value":"t1"}])"));
  }

  // The same directive and collected data again: every credential comes from the cache.
  EXPECT_EQ(exchange(proxy_port_, head, "").result_int(), 200);
  EXPECT_EQ(last_received().target, "/items?key=k+e%26y-7f3a&a=1&a=2");
  EXPECT_EQ(control_plane_->calls("GetCredentials").size(), calls.size());

  // Other collected data is another cache entry.
  EXPECT_EQ(exchange(proxy_port_, start("GET", "/items") + "X-Tenant: t2\r\n", "").result_int(),
            200);
  EXPECT_GT(control_plane_->calls("GetCredentials").size(), calls.size());
}

TEST_F(ProxyHostInjectionTest, AGzipJsonBodyIsInjectedAndCompressedAgain) {
  const std::string body = gzip(R"({"auth": {"token": "placeholder"}, "user": "u1"})");
  const std::string head = start("POST", "/login?x=1") +
                           "Content-Type: application/json\r\nContent-Encoding: gzip\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n";
  EXPECT_EQ(exchange(proxy_port_, head, body).result_int(), 200) << host_->standard_error();
  const auto received = last_received();
  EXPECT_EQ(received.headers.get("content-encoding"), "gzip");
  EXPECT_EQ(received.headers.get("content-length"), std::to_string(received.body.size()));
  EXPECT_EQ(gunzip(received.body), R"({"auth":{"token":"body-e2e-2c8e"},"user":"u1"})");
}

struct UntouchedBodyCase {
  std::string name;
  std::string fields;  // header fields besides Host
  std::string body;    // as sent, framing included
  std::string received;
  std::string logged;  // a text the host's log must hold; empty for none
};

class ProxyHostUntouchedBodyTest : public ProxyHostInjectionTest,
                                   public ::testing::WithParamInterface<UntouchedBodyCase> {};

TEST_P(ProxyHostUntouchedBodyTest, GoesToTheServerByteForByte) {
  const auto& c = GetParam();
  EXPECT_EQ(exchange(proxy_port_, start("POST", "/login") + c.fields, c.body).result_int(), 200)
      << host_->standard_error();
  EXPECT_EQ(last_received().body, c.received);
  if (!c.logged.empty()) {
    EXPECT_TRUE(host_->wait_for_standard_error(c.logged)) << host_->standard_error();
  }
}

const std::string kExactNumbers = R"({"id": 12345678901234567890123, "price": 1.50, "n": 1e5})";
const std::string kBrotliLike = std::string("\x1b\x03\x00\xf8\xa5\x40\x02", 7);

INSTANTIATE_TEST_SUITE_P(
    Bodies, ProxyHostUntouchedBodyTest,
    ::testing::Values(
        // No filter changes it: auth.token has no parent here.
        UntouchedBodyCase{"NumbersNoFilterTouched",
                          "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(kExactNumbers.size()) + "\r\n",
                          kExactNumbers, kExactNumbers, ""},
        UntouchedBodyCase{"Brotli",
                          "Content-Type: application/json\r\nContent-Encoding: br\r\n"
                          "Content-Length: 7\r\n",
                          kBrotliLike, kBrotliLike,
                          "Kestro was unable to decode the request body: unsupported content "
                          "encoding for: br."},
        UntouchedBodyCase{"Chunked",
                          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
                          "7\r\n{\"a\": 1\r\n1\r\n}\r\n0\r\n\r\n", "{\"a\": 1}",
                          "Request body size unknown. No body introspection/injection attempted "
                          "by Kestro."}),
    [](const ::testing::TestParamInfo<UntouchedBodyCase>& info) { return info.param.name; });

TEST_F(ProxyHostInjectionTest, NoCredentialValueReachesTheLogTheEventsOrTheMetrics) {
  const std::string body = R"({"auth": {"token": "placeholder"}})";
  exchange(proxy_port_,
           start("POST", "/login?key=old") +
               "Content-Type: application/json\r\nX-Tenant: t3\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n",
           body);
  ASSERT_EQ(last_received().headers.get("authorization"), "Bearer tok-e2e-5b1c9d");
  const auto metrics = scrape_metrics(metrics_port_);
  host_->signal(SIGTERM);
  ASSERT_EQ(host_->wait(), 0) << host_->standard_error();
  std::string events;
  for (const auto& event : reported_events(*control_plane_)) events += event.dump() + "\n";
  ASSERT_NE(events.find("\"http.request\""), std::string::npos) << events;

  const std::pair<std::string_view, const std::string*> places[] = {
      {"the log", nullptr}, {"an event", &events}, {"the metrics", &metrics.body()}};
  const auto log = host_->standard_error();
  for (const auto& [place, text] : places) {
    const std::string& haystack = text != nullptr ? *text : log;
    for (const auto& [name, value] : injection_credentials()) {
      EXPECT_EQ(haystack.find(value), std::string::npos) << name << " is in " << place;
    }
    EXPECT_EQ(haystack.find("k+e%26y-7f3a"), std::string::npos)
        << "the encoded API_KEY is in " << place;
    EXPECT_EQ(haystack.find("e2e-access-token"), std::string::npos)
        << "the access token is in " << place;
  }
}

TEST_F(ProxyHostInjectionTest, TheMetricsEndpointShowsTheEngineFamilies) {
  ASSERT_EQ(exchange(proxy_port_, start("GET", "/items") + "X-Tenant: t4\r\n", "").result_int(),
            200)
      << host_->standard_error();
  // A connection held open while the metrics are read.
  asio::io_context io;
  auto idle = connect_client(io, proxy_port_);
  // The host counts a connection once it has accepted it; poll until it shows.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  do {
    const auto response = scrape_metrics(metrics_port_);
    ASSERT_EQ(response.result_int(), 200);
    EXPECT_EQ(response[beast::http::field::content_type], "text/plain; version=0.0.4");
    text = response.body();
  } while (text.find("proxy_port=\"" + std::to_string(proxy_port_) + "\"} 1\n") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < deadline);

  const std::string port_label = "proxy_port=\"" + std::to_string(proxy_port_) + "\"";
  for (const std::string& line : {
           std::string("# TYPE kestro_agent_proxy_explicit_steering_requests_total counter\n"),
           // The directive names no resource set.
           "kestro_agent_proxy_explicit_steering_requests_total{application_protocol=\"http\","
           "resource_set_id=\"\",client_workload_id=\"" +
               std::string(directive::kClientWorkloadId) + "\",server_workload_id=\"" +
               std::string(directive::kServerWorkloadId) + "\"} 1\n",
           std::string("# TYPE kestro_agent_proxy_credential_injections_total counter\n"),
           std::string("kestro_agent_proxy_credential_injections_total{application_protocol="
                       "\"http\",success=\"success\"} 1\n"),
           std::string("# TYPE kestro_agent_proxy_port_active_connections gauge\n"),
           "kestro_agent_proxy_port_active_connections{" + port_label + "} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nnot in\n" << text;
  }

  // Anything but GET /metrics is refused.
  asio::io_context other_io;
  auto client = connect_client(other_io, metrics_port_);
  asio::write(client, asio::buffer(std::string("GET /other HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> refused;
  beast::http::read(client, buffer, refused);
  EXPECT_EQ(refused.result_int(), 404);
}

// ---- Access events ----

// The target port of a GetPolicy call's directive request; 0 for another call.
std::uint16_t policy_target_port(const controlplane::RecordedCall& call) {
  if (call.method != "GetPolicy") return 0;
  const auto request = nlohmann::json::parse(
      call.request_as<kestro::PolicyRequest>().client_request(), nullptr, false);
  if (!request.is_object() || !request.contains("network")) return 0;
  return request["network"].value("targetPort", std::uint16_t{0});
}

std::vector<std::string> event_types(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event["meta"].value("eventType", ""));
  return types;
}

TEST_F(ProxyHostTest, ReportsEachExchangeAndSendsEveryQueuedEventWhenStopped) {
  TestCa ca;
  TestHttpServer server;
  server.on("/ok", ScriptedReply::text(200, "fine"));
  const auto unreachable = refused_port();
  const auto roots = dir_ / "ca.pem";
  write_text(roots, ca.certificate_pem());
  // Requests for the unreachable port get a directive that keeps them there.
  auto control_plane = directive_control_plane(
      ca, directive_to("127.0.0.1", static_cast<std::uint16_t>(server.port()), false),
      [unreachable](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
        if (policy_target_port(call) != unreachable) return std::nullopt;
        kestro::PolicyResponse policy;
        policy.set_policy(directive_to("127.0.0.1", unreachable, false).dump());
        return controlplane::Answer::reply(policy);
      });
  auto arguments = control_plane_host_arguments(*control_plane);
  arguments.insert(arguments.end(), {"--server-roots", roots.string()});
  HostProcess host(arguments, dir_, {"SSL_CERT_FILE=" + roots.string()});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(exchange(proxy_port,
                     "GET http://" + origin + "/ok?q=secret-query HTTP/1.1\r\nHost: " + origin +
                         "\r\nAuthorization: Bearer client-secret-e2e\r\n",
                     "")
                .result_int(),
            200)
      << host.standard_error();
  EXPECT_EQ(exchange(proxy_port, "GET /no-host HTTP/1.1\r\n", "").result_int(), 400);
  const std::string nowhere = "127.0.0.1:" + std::to_string(unreachable);
  EXPECT_EQ(exchange(proxy_port,
                     "GET http://" + nowhere + "/gone HTTP/1.1\r\nHost: " + nowhere + "\r\n", "")
                .result_int(),
            504);

  // Nothing is sent while the dispatch task idles; the stop has every queued event sent.
  EXPECT_TRUE(control_plane->calls("ReportEvents").empty());
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(), 0) << host.standard_error();
  EXPECT_NE(host.standard_error().find("5 queued events sent, 0 could not be sent; exiting"),
            std::string::npos);

  // Each connection's events come in their order; the three connections' events may interleave,
  // as each is served by whichever worker accepted it. So they are put in the exchanges' order:
  // by the answer each connection's last event carries.
  std::vector<std::vector<nlohmann::json>> by_connection;
  for (const auto& event : reported_events(*control_plane)) {
    auto same = std::find_if(by_connection.begin(), by_connection.end(), [&](const auto& group) {
      return group.front()["meta"]["connectionId"] == event["meta"]["connectionId"];
    });
    if (same == by_connection.end()) same = by_connection.emplace(by_connection.end());
    same->push_back(event);
  }
  const auto answer = [](const std::vector<nlohmann::json>& group) {
    return group.back()["application"]["http"].value("httpResponseCode", 0);
  };
  std::stable_sort(by_connection.begin(), by_connection.end(),
                   [&](const auto& a, const auto& b) { return answer(a) < answer(b); });
  std::vector<nlohmann::json> events;
  for (const auto& group : by_connection) events.insert(events.end(), group.begin(), group.end());
  ASSERT_EQ(event_types(events),
            (std::vector<std::string>{"http.request", "http.response", "http.response",
                                      "http.request", "http.response"}))
      << host.standard_error();
  const auto& request = events[0];
  const auto& response = events[1];
  EXPECT_EQ(request["meta"]["connectionId"], response["meta"]["connectionId"]);
  {
    // The serving gives each connection a v4 UUID, in lower case.
    const std::string id = request["meta"].value("connectionId", "");
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '4') << id;
    for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-') << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
  }
  EXPECT_NE(request["meta"]["eventId"], response["meta"]["eventId"]);
  EXPECT_EQ(request["meta"]["policyId"], directive::kDirectiveId);
  EXPECT_EQ(request["application"]["http"]["uri"], "http://" + origin + "/ok");
  EXPECT_EQ(request["application"]["http"]["httpMethod"], "GET");
  EXPECT_EQ(request["application"]["http"]["headers"],
            nlohmann::json::parse(R"([{"host":")" + origin +
                                  R"("},{"authorization":"***REDACTED***"}])"));
  EXPECT_EQ(request["workload"]["server"]["id"], directive::kServerWorkloadId);
  EXPECT_EQ(request["network"]["serverWorkloadHost"], "127.0.0.1");
  EXPECT_EQ(request["outcome"], nlohmann::json::parse(R"({"result":"Passthrough"})"));
  EXPECT_EQ(response["application"]["http"]["httpResponseCode"], 200);
  EXPECT_EQ(response["network"]["serverWorkloadIP"], "127.0.0.1");
  EXPECT_EQ(response["network"]["serverWorkloadPort"], server.port());
  EXPECT_EQ(response["network"]["proxyPort"], proxy_port);
  for (const auto& event : events) {
    const std::string text = event.dump();
    EXPECT_EQ(text.find("client-secret-e2e"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-query"), std::string::npos) << text;
    EXPECT_EQ(text.find("e2e-access-token"), std::string::npos) << text;
  }

  const auto& refused = events[2];
  EXPECT_EQ(refused["application"]["http"]["httpResponseCode"], 400);
  EXPECT_EQ(refused["meta"]["policyId"], nullptr);
  EXPECT_EQ(refused["meta"]["severity"], "Error");

  EXPECT_EQ(events[3]["meta"]["connectionId"], events[4]["meta"]["connectionId"]);
  EXPECT_EQ(events[3]["network"]["serverWorkloadHost"], "127.0.0.1");
  EXPECT_EQ(events[4]["application"]["http"]["httpResponseCode"], 504);
  EXPECT_EQ(events[4]["meta"]["severity"], "Error");
  EXPECT_EQ(request["meta"]["severity"], "Info");
}

// The sum of the counts of the log's lines "<count><suffix>", before the first line holding
// `until` (all lines when empty).
std::uint64_t sum_of_counts(const std::string& log, std::string_view suffix,
                            std::string_view until = {}) {
  std::uint64_t sum = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!until.empty() && line.find(until) != std::string::npos) break;
    const auto at = line.find(suffix);
    if (at == std::string::npos) continue;
    auto digits = line.find_last_not_of("0123456789", at - 1);
    digits = digits == std::string::npos ? 0 : digits + 1;
    if (digits < at) sum += std::stoull(line.substr(digits, at - digits));
  }
  return sum;
}

TEST_F(ProxyHostTest, SaysHowManyEventsAStopCouldNotSend) {
  TestCa ca;
  TestHttpServer server;
  server.on("/ok", ScriptedReply::text(200, "fine"));
  const auto roots = dir_ / "ca.pem";
  write_text(roots, ca.certificate_pem());
  auto control_plane = directive_control_plane(
      ca, directive_to("127.0.0.1", static_cast<std::uint16_t>(server.port()), false),
      [](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
        if (call.method != "ReportEvents") return std::nullopt;
        return controlplane::Answer::failure(grpc::StatusCode::UNAVAILABLE, "reports refused");
      });
  auto arguments = control_plane_host_arguments(*control_plane);
  arguments.insert(arguments.end(), {"--server-roots", roots.string()});
  HostProcess host(arguments, dir_, {"SSL_CERT_FILE=" + roots.string()});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();
  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_EQ(
      exchange(proxy_port, "GET http://" + origin + "/ok HTTP/1.1\r\nHost: " + origin + "\r\n", "")
          .result_int(),
      200)
      << host.standard_error();

  host.signal(SIGTERM);
  // Events were given up: the exit status says so.
  ASSERT_EQ(host.wait(), 3) << host.standard_error();
  // The request's two events were refused; nothing claims they went.
  EXPECT_NE(host.standard_error().find("0 queued events sent, 2 could not be sent; exiting"),
            std::string::npos)
      << host.standard_error();
  EXPECT_EQ(host.standard_error().find(", 0 could not be sent"), std::string::npos);
}

// The stop's count is every event that never reached the control plane: those the queue's bound
// dropped while the host ran as well as those the stop could not send. Any of them makes the exit
// status 3; a stop that lost nothing says 0 and exits 0.
TEST_F(ProxyHostTest, TheStopCountsEveryEventNotDeliveredDroppedOnesIncluded) {
  const struct {
    std::string name;
    std::optional<int> max_events;
    bool reports_refused;
    int requests;
    std::string line;
    int status;
  } cases[] = {
      // Two events a request; at the limit of 3 one more is still taken: 4 kept, 6 dropped.
      {"DroppedAtTheBound", 3, false, 5, "4 queued events sent, 6 could not be sent; exiting", 3},
      {"DroppedAndRefused", 3, true, 5, "0 queued events sent, 10 could not be sent; exiting", 3},
      {"NothingLost", std::nullopt, false, 2, "4 queued events sent, 0 could not be sent; exiting",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCa ca;
    TestHttpServer server;
    server.on("/ok", ScriptedReply::text(200, "fine"));
    const auto roots = dir_ / "ca.pem";
    write_text(roots, ca.certificate_pem());
    auto control_plane = directive_control_plane(
        ca, directive_to("127.0.0.1", static_cast<std::uint16_t>(server.port()), false),
        [refused = c.reports_refused](
            const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
          if (call.method != "ReportEvents" || !refused) return std::nullopt;
          return controlplane::Answer::failure(grpc::StatusCode::UNAVAILABLE, "reports refused");
        });
    auto arguments = control_plane_host_arguments(*control_plane);
    arguments.insert(arguments.end(), {"--server-roots", roots.string()});
    std::vector<std::string> environment = {"SSL_CERT_FILE=" + roots.string()};
    if (c.max_events) {
      environment.push_back("MAX_EVENTS_IN_QUEUE=" + std::to_string(*c.max_events));
    }
    HostProcess host(arguments, dir_, environment);
    const auto proxy_port = host.next_listening_port();
    ASSERT_NE(proxy_port, 0) << host.standard_error();
    const std::string origin = "127.0.0.1:" + std::to_string(server.port());
    for (int i = 0; i < c.requests; ++i) {
      ASSERT_EQ(exchange(proxy_port,
                         "GET http://" + origin + "/ok HTTP/1.1\r\nHost: " + origin + "\r\n", "")
                    .result_int(),
                200)
          << host.standard_error();
    }

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), c.status) << host.standard_error();
    EXPECT_NE(host.standard_error().find(c.line), std::string::npos) << host.standard_error();
    if (!c.reports_refused) {
      EXPECT_EQ(reported_events(*control_plane).size(),
                static_cast<std::size_t>(std::stoul(c.line)));
    }
  }
}

// A control plane that takes reports and never answers them: the stop ends within its grace
// period (--stop-grace), counts the events it gave up and exits with status 3.
TEST_F(ProxyHostTest, AStopEndsWithinItsGracePeriodWhenTheControlPlaneNeverAnswers) {
  TestCa ca;
  TestHttpServer server;
  server.on("/ok", ScriptedReply::text(200, "fine"));
  const auto roots = dir_ / "ca.pem";
  write_text(roots, ca.certificate_pem());
  auto control_plane = directive_control_plane(
      ca, directive_to("127.0.0.1", static_cast<std::uint16_t>(server.port()), false),
      [](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
        if (call.method != "ReportEvents") return std::nullopt;
        controlplane::Answer held;
        held.hold_open = true;
        return held;
      });
  auto arguments = control_plane_host_arguments(*control_plane);
  arguments.insert(arguments.end(), {"--server-roots", roots.string(), "--stop-grace", "2"});
  HostProcess host(arguments, dir_, {"SSL_CERT_FILE=" + roots.string()});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();
  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(exchange(proxy_port,
                       "GET http://" + origin + "/ok HTTP/1.1\r\nHost: " + origin + "\r\n", "")
                  .result_int(),
              200)
        << host.standard_error();
  }

  const auto signalled = std::chrono::steady_clock::now();
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(), 3) << host.standard_error();
  const auto took = std::chrono::steady_clock::now() - signalled;
  // It waited for the grace period, and ended long before the report's own 30-second deadline.
  EXPECT_GE(took, std::chrono::milliseconds(1000)) << host.standard_error();
  EXPECT_LT(took, std::chrono::seconds(20)) << host.standard_error();
  EXPECT_NE(host.standard_error().find("0 queued events sent, 6 could not be sent; exiting"),
            std::string::npos)
      << host.standard_error();
  EXPECT_EQ(host.standard_error().find("did not confirm its stop"), std::string::npos)
      << host.standard_error();
}
TEST_F(ProxyHostTest, UnderSustainedLoadEveryEventArrivesWhileTheLoadRuns) {
  TestHttpServer server;
  server.on("/load", ScriptedReply::text(200, "ok"));
  HostProcess host({"--listen", "127.0.0.1:0", "--bench", "bench-secret-token"}, dir_,
                   {"KESTRO_LOG_LEVEL=info"});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  constexpr int kClients = 4;
  constexpr int kRequestsEach = 500;
  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  const std::string request =
      "GET http://" + origin + "/load HTTP/1.1\r\nHost: " + origin + "\r\n\r\n";
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      asio::io_context io;
      auto client = connect_client(io, proxy_port);
      beast::flat_buffer buffer;
      for (int i = 0; i < kRequestsEach; ++i) {
        boost::system::error_code ec;
        asio::write(client, asio::buffer(request), ec);
        beast::http::response<beast::http::string_body> response;
        if (!ec) beast::http::read(client, buffer, response, ec);
        if (ec || response.result_int() != 200) return;
        ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  ASSERT_EQ(answered.load(), kClients * kRequestsEach) << host.standard_error();

  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(), 0);
  const auto log = host.standard_error();
  const std::uint64_t events = 2ull * kClients * kRequestsEach;
  EXPECT_NE(log.find("bench control plane received " + std::to_string(events) + " events"),
            std::string::npos)
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_EQ(log.find("Reached event queue memory boundary"), std::string::npos);
  // Full batches went out while the requests ran; the stop found at most a partial batch and one
  // in flight.
  EXPECT_GE(sum_of_counts(log, " events sent successfully.", "received; no longer accepting"),
            events - 2 * 50);
  EXPECT_EQ(log.find("bench-secret-token"), std::string::npos);
}

// ---- CONNECT tunnels ----

// A connection that has become a tunnel is still open, and counted so, until it closes.
TEST_F(ProxyHostInjectionTest, ATunnelCountsAsAnOpenConnectionUntilItCloses) {
  const std::string series = "kestro_agent_proxy_port_active_connections{proxy_port=\"" +
                             std::to_string(proxy_port_) + "\"} ";
  const auto open_connections = [&]() -> long {
    const std::string text = scrape_metrics(metrics_port_).body();
    const auto at = text.find(series);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + series.size()));
  };
  asio::io_context io;
  auto tunnel = connect_client(io, proxy_port_);
  ASSERT_EQ(connect_through(tunnel, origin_), 200u) << host_->standard_error();
  // The directive asks for no decryption: the bytes pass through to the server workload, and by
  // its answer the connection has long left the HTTP serving.
  asio::write(tunnel, asio::buffer("GET /through HTTP/1.1\r\nHost: " + origin_ + "\r\n\r\n"));
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> through;
  beast::http::read(tunnel, buffer, through);
  EXPECT_EQ(through.body(), "ok");
  EXPECT_EQ(open_connections(), 1) << host_->standard_error();

  tunnel.close();
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (open_connections() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(open_connections(), 0);
}

// The subject alternative names of the first certificate of `pem`: "DNS:name" or "IP:address".
std::vector<std::string> leaf_san_texts(const std::string& pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) return out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      out.push_back(
          "DNS:" +
          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                      static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName))));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      const unsigned char* b = ASN1_STRING_get0_data(name->d.iPAddress);
      out.push_back("IP:" + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                    std::to_string(b[2]) + "." + std::to_string(b[3]));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 16) {
      asio::ip::address_v6::bytes_type bytes{};
      std::copy_n(ASN1_STRING_get0_data(name->d.iPAddress), bytes.size(), bytes.begin());
      out.push_back("IP:" + asio::ip::address_v6(bytes).to_string());
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(certificate);
  return out;
}

// A control plane that issues a decrypting directive with a header filter and signs CSRs with
// its CA, a loopback HTTPS server workload, and the host between.
class ProxyHostTunnelTest : public ProxyHostTest {
 protected:
  // The loopback address the server workload listens on, as the directive names it.
  virtual std::string server_ip() const { return "127.0.0.1"; }

  void SetUp() override {
    ProxyHostTest::SetUp();
    const std::string ip = server_ip();
    server_ =
        std::make_unique<TestHttpServer>(ca_.issue_server({"localhost"}, {ip}), std::nullopt, ip);
    server_->set_handler([](const RecordedRequest&) { return ScriptedReply::text(200, "secure"); });
    nlohmann::json directive = directive_to(ip, server_->port(), true);
    directive["clientWorkload"]["tls"] = true;
    // Built member by member: a one-member braced list would read as an array.
    nlohmann::json http = nlohmann::json::object();
    http["headers"] = nlohmann::json::array(
        {nlohmann::json{{"action", "replace"}, {"Authorization", "Bearer $API_TOKEN"}}});
    nlohmann::json inject = nlohmann::json::object();
    inject["http"] = http;
    directive = directive::with_inject(directive, inject);
    control_plane_ = directive_control_plane(
        ca_, directive,
        [this](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
          if (auto answer = certificate_from(ca_, call)) return answer;
          return credentials_for(call);
        });
    roots_ = dir_ / "ca.pem";
    write_text(roots_, ca_.certificate_pem());
    auto arguments = control_plane_host_arguments(*control_plane_);
    arguments.insert(arguments.end(), {"--server-roots", roots_.string()});
    host_ = std::make_unique<HostProcess>(
        arguments, dir_, std::vector<std::string>{"SSL_CERT_FILE=" + roots_.string()});
    proxy_port_ = host_->next_listening_port();
    ASSERT_NE(proxy_port_, 0) << host_->standard_error();
    const std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
    authority_ = host + ":" + std::to_string(server_->port());
  }

  std::vector<std::string> curl_through(const std::vector<std::string>& urls,
                                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {
        *find_curl(), "-sS",          "--proxy", "http://127.0.0.1:" + std::to_string(proxy_port_),
        "--cacert",   roots_.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.insert(arguments.end(), urls.begin(), urls.end());
    return arguments;
  }

  TestCa ca_;
  std::unique_ptr<TestHttpServer> server_;
  std::unique_ptr<controlplane::FakeControlPlane> control_plane_;
  std::filesystem::path roots_;
  std::unique_ptr<HostProcess> host_;
  asio::ip::port_type proxy_port_ = 0;
  std::string authority_;
};

TEST_F(ProxyHostTunnelTest, CurlThroughDecryptedTunnelsGetsTheCredentialsInjected) {
  if (!find_curl()) GTEST_SKIP() << "no curl (Debian package curl)";
  // Two tunnels, two requests each.
  for (int i = 0; i < 2; ++i) {
    const auto run =
        run_program(curl_through({"https://" + authority_ + "/a", "https://" + authority_ + "/b"}));
    EXPECT_EQ(run.status, 0) << host_->standard_error();
    EXPECT_EQ(run.output, "securesecure");
  }
  // The certificate curl saw names the host and nothing else.
  const auto certs = run_program(curl_through({"https://" + authority_ + "/c"}, {"-w%{certs}"}));
  EXPECT_EQ(leaf_san_texts(certs.output.substr(certs.output.find("-----BEGIN"))),
            std::vector<std::string>{"IP:127.0.0.1"});

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 5u) << host_->standard_error();
  for (const auto& request : requests) {
    EXPECT_EQ(request.headers.get_all("authorization"),
              std::vector<std::string_view>{"Bearer tok-e2e-5b1c9d"});
  }
  // Three tunnels to one host: one certificate.
  EXPECT_EQ(control_plane_->calls("GetCertificate").size(), 1u);

  host_->signal(SIGTERM);
  ASSERT_EQ(host_->wait(), 0);
  std::map<std::string, int> requests_per_connection;
  for (const auto& event : reported_events(*control_plane_)) {
    if (event["meta"]["eventType"] == "http.request") {
      ++requests_per_connection[event["meta"]["connectionId"].get<std::string>()];
    }
    EXPECT_EQ(event.dump().find("tok-e2e-5b1c9d"), std::string::npos);
  }
  // Each tunnel's requests share its connection ID, and no other tunnel's.
  EXPECT_EQ(requests_per_connection.size(), 3u);
  EXPECT_EQ(host_->standard_error().find("tok-e2e-5b1c9d"), std::string::npos);
}

TEST_F(ProxyHostTunnelTest, AClientHelloRightBehindTheConnectStillCompletesTheHandshake) {
  if (!find_curl()) GTEST_SKIP() << "no curl (Debian package curl)";
  // curl with a pre-sent ClientHello is not a thing; a TLS client on a socket that has already
  // sent CONNECT and the hello before reading the answer is.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port_));
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(roots_.string());
  context.set_verify_mode(asio::ssl::verify_peer);
  // The hello is made by a memory-BIO client first, sent with the CONNECT, and the handshake is
  // finished on the socket once the 200 has been read.
  SSL* ssl = SSL_new(context.native_handle());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  std::string hello(static_cast<std::size_t>(BIO_ctrl_pending(out)), '\0');
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  ASSERT_EQ(connect_through(socket, authority_, hello), 200u);
  // Pump the handshake between the memory BIOs and the socket.
  char buffer[16384];
  while (SSL_is_init_finished(ssl) == 0) {
    if (BIO_ctrl_pending(out) > 0) {
      const int n = BIO_read(out, buffer, sizeof buffer);
      asio::write(socket, asio::buffer(buffer, static_cast<std::size_t>(n)));
    }
    const int r = SSL_do_handshake(ssl);
    if (r == 1) break;
    ASSERT_EQ(SSL_get_error(ssl, r), SSL_ERROR_WANT_READ) << host_->standard_error();
    if (BIO_ctrl_pending(out) > 0) continue;
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    ASSERT_FALSE(ec) << ec.message() << host_->standard_error();
    BIO_write(in, buffer, static_cast<int>(n));
  }
  if (BIO_ctrl_pending(out) > 0) {
    const int n = BIO_read(out, buffer, sizeof buffer);
    asio::write(socket, asio::buffer(buffer, static_cast<std::size_t>(n)));
  }
  EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
  SSL_free(ssl);
}

TEST_F(ProxyHostTunnelTest, ARequestForAnotherHostInsideATunnelIsRefusedWithoutItsCredentials) {
  if (!find_curl()) GTEST_SKIP() << "no curl (Debian package curl)";
  TestHttpServer other(ca_.issue_server({"localhost"}, {"127.0.0.1"}));
  // curl's --connect-to sends the tunnel to the server workload while the request inside names
  // another host.
  const auto run = run_program(curl_through(
      {"https://localhost:" + std::to_string(other.port()) + "/steal"},
      // The tunnel's certificate names 127.0.0.1, not the host this client pretends to want.
      {"--insecure", "--connect-to",
       "localhost:" + std::to_string(other.port()) + ":" + authority_}));
  EXPECT_EQ(run.output, "Host does not match the tunnel's host.") << host_->standard_error();
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(control_plane_->calls("GetCredentials").empty());
}

TEST_F(ProxyHostTunnelTest, AFailedHandshakeIsLoggedAndReportedAsAnEvent) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port_));
  ASSERT_EQ(connect_through(socket, authority_), 200u);
  // A client that offers TLS 1.1 only.
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX_set_security_level(context.native_handle(), 0);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_1_VERSION);
  asio::ssl::stream<tcp::socket&> tls(socket, context);
  boost::system::error_code ec;
  tls.handshake(asio::ssl::stream_base::client, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(
      host_->wait_for_standard_error("Failed to decrypt stream. Error TLS handshake failed"))
      << host_->standard_error();

  host_->signal(SIGTERM);
  ASSERT_EQ(host_->wait(), 0);
  const auto events = reported_events(*control_plane_);
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_TRUE(event["outcome"]["reason"].get<std::string>().starts_with(
      "Failed to decrypt, TLS handshake failed"))
      << event.dump();
  EXPECT_EQ(event["outcome"]["result"], "Error");
  EXPECT_EQ(event["meta"]["severity"], "Error");
  EXPECT_EQ(event["network"]["serverWorkloadIP"], nullptr);
  EXPECT_EQ(event["network"]["serverWorkloadHost"], "127.0.0.1");
}

// The same with the server workload on the IPv6 loopback, which the directive names "::1".
class ProxyHostIpv6TunnelTest : public ProxyHostTunnelTest {
 protected:
  std::string server_ip() const override { return "::1"; }

  void SetUp() override {
    asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback (::1 cannot be bound: " << ec.message() << ")";
    ProxyHostTunnelTest::SetUp();
  }
};

TEST_F(ProxyHostIpv6TunnelTest, DecryptedAndPlainRequestsToAnIpv6LiteralGetTheCredentials) {
  if (!find_curl()) GTEST_SKIP() << "no curl (Debian package curl)";
  // CONNECT [::1]:port: the tunnel's host is "::1", which the directive names, and the
  // certificate issued for it carries that address.
  const auto tunnelled =
      run_program(curl_through({"https://" + authority_ + "/tunnelled"}, {"-w%{certs}"}));
  ASSERT_EQ(tunnelled.status, 0) << host_->standard_error();
  EXPECT_TRUE(tunnelled.output.starts_with("secure")) << tunnelled.output;
  EXPECT_EQ(leaf_san_texts(tunnelled.output.substr(tunnelled.output.find("-----BEGIN"))),
            std::vector<std::string>{"IP:::1"});
  // A plain request for http://[::1]:port/ goes out over TLS, as the directive says.
  const auto plain = run_program(curl_through({"http://" + authority_ + "/plain"}));
  EXPECT_EQ(plain.status, 0) << host_->standard_error();
  EXPECT_EQ(plain.output, "secure");

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u) << host_->standard_error();
  EXPECT_EQ(requests[0].path(), "/tunnelled");
  EXPECT_EQ(requests[1].path(), "/plain");
  for (const auto& request : requests) {
    EXPECT_EQ(request.headers.get_all("authorization"),
              std::vector<std::string_view>{"Bearer tok-e2e-5b1c9d"});
  }
  const auto policies = control_plane_->calls("GetPolicy");
  ASSERT_FALSE(policies.empty());
  for (const auto& call : policies) {
    const auto request = nlohmann::json::parse(
        call.request_as<kestro::PolicyRequest>().client_request(), nullptr, false);
    EXPECT_EQ(request["network"]["targetHost"], "::1") << request.dump();
  }
  EXPECT_EQ(control_plane_->calls("GetCertificate").size(), 1u);

  host_->signal(SIGTERM);
  ASSERT_EQ(host_->wait(), 0);
  const auto events = reported_events(*control_plane_);
  EXPECT_FALSE(events.empty());
  for (const auto& event : events) {
    EXPECT_EQ(event["network"]["serverWorkloadHost"], "::1") << event.dump();
    EXPECT_EQ(event["outcome"].value("reason", ""), "") << event.dump();
  }
  EXPECT_EQ(host_->standard_error().find("Invalid hostname"), std::string::npos);
  EXPECT_EQ(host_->standard_error().find("does not match"), std::string::npos);
}

TEST_F(ProxyHostTest, ConnectWithoutAPortGets400AndATunnelWithoutControlPlanePassesThrough) {
  if (!find_curl()) GTEST_SKIP() << "no curl (Debian package curl)";
  TestCa ca;
  TestHttpServer server(ca.issue_server({"localhost"}, {"127.0.0.1"}));
  server.on("/direct", ScriptedReply::text(200, "end to end"));
  const auto roots = dir_ / "ca.pem";
  write_text(roots, ca.certificate_pem());
  HostProcess host({"--listen", "127.0.0.1:0"}, dir_);
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port));
  EXPECT_EQ(connect_through(socket, "db.example.test"), 400u);

  // No control plane, so no directive: the bytes pass through, and curl talks TLS with the
  // server workload itself (its own certificate, verified against its CA).
  const auto run = run_program(
      {*find_curl(), "-sS", "--proxy", "http://127.0.0.1:" + std::to_string(proxy_port), "--cacert",
       roots.string(), "https://127.0.0.1:" + std::to_string(server.port()) + "/direct"});
  EXPECT_EQ(run.status, 0) << host.standard_error();
  EXPECT_EQ(run.output, "end to end");
  EXPECT_TRUE(host.wait_for_standard_error("Using TCP passthrough over the HTTP tunnel."));
}

// ---- 64 MiB bodies both ways ----

constexpr std::uint64_t kLargeBody = 64ull * 1024 * 1024;
// A prime period: a lost, repeated or reordered block of bytes shows as a mismatch.
constexpr std::size_t kPatternPeriod = 251;
constexpr std::size_t kPatternBlock = kPatternPeriod * 256;

std::string pattern_block() {
  std::string block(kPatternBlock, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % kPatternPeriod);
  return block;
}

// Whether `data` is the pattern from byte `offset` on.
bool matches_pattern(std::string_view data, std::uint64_t offset) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != static_cast<char>((offset + i) % kPatternPeriod)) return false;
  }
  return true;
}

// A server workload for large bodies, on its own thread: it counts and checks an upload without
// keeping it, and streams a download of the pattern, so that its memory stays flat and any
// buffering in the proxy shows in the proxy's own peak. One request per connection.
class StreamingServer {
 public:
  struct Upload {
    std::uint64_t bytes = 0;
    bool pattern_ok = true;
  };

  explicit StreamingServer(std::uint64_t download_size)
      : download_size_(download_size),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this] { run(); }) {}

  ~StreamingServer() {
    stopping_ = true;
    // Wakes the blocked accept.
    boost::system::error_code ec;
    tcp::socket waker(io_);
    waker.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  asio::ip::port_type port() const { return acceptor_.local_endpoint().port(); }

  std::vector<Upload> uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
  }

 private:
  void run() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      timeval bound{60, 0};
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      serve(socket);
    }
  }

  void serve(tcp::socket& socket) {
    boost::system::error_code ec;
    std::string head;
    std::vector<char> buffer(64 * 1024);
    std::size_t head_end = std::string::npos;
    while ((head_end = head.find("\r\n\r\n")) == std::string::npos) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) return;
      head.append(buffer.data(), n);
    }
    std::string body_start = head.substr(head_end + 4);
    head.resize(head_end + 2);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::uint64_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoull(head.substr(at + 17));
    }
    if (head.find("\r\nexpect: 100-continue\r\n") != std::string::npos) {
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) return;
    }

    Upload upload;
    upload.pattern_ok = matches_pattern(body_start, 0);
    upload.bytes = body_start.size();
    while (upload.bytes < length) {
      const std::size_t n = socket.read_some(
          asio::buffer(buffer.data(),
                       std::min<std::uint64_t>(buffer.size(), length - upload.bytes)),
          ec);
      if (ec) break;
      upload.pattern_ok = upload.pattern_ok && matches_pattern({buffer.data(), n}, upload.bytes);
      upload.bytes += n;
    }
    if (length > 0) {
      {
        std::lock_guard lock(mutex_);
        uploads_.push_back(upload);
      }
      const std::string count = std::to_string(upload.bytes);
      asio::write(
          socket,
          asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count.size()) +
                       "\r\nConnection: close\r\n\r\n" + count),
          ec);
      return;
    }
    asio::write(socket,
                asio::buffer("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: " +
                             std::to_string(download_size_) + "\r\nConnection: close\r\n\r\n"),
                ec);
    const std::string block = pattern_block();
    for (std::uint64_t sent = 0; !ec && sent < download_size_;) {
      const std::size_t n = std::min<std::uint64_t>(block.size(), download_size_ - sent);
      asio::write(socket, asio::buffer(block.data(), n), ec);
      sent += n;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Lets the proxy read to the end before the socket closes.
    while (!ec) socket.read_some(asio::buffer(buffer), ec);
  }

  const std::uint64_t download_size_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Upload> uploads_;
  std::thread thread_;
};

TEST_F(ProxyHostTest, StreamsLargeBodiesBothWaysInFlatMemory) {
  const auto curl = find_curl();
  if (!curl) GTEST_SKIP() << "curl is not installed";
  StreamingServer server(kLargeBody);
  HostProcess host({"--listen", "127.0.0.1:0", "--server-roots", empty_roots_.string()}, dir_);
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();
  const auto idle_hwm = status_kib(host.pid(), "VmHWM");

  const auto upload_file = dir_ / "upload.bin";
  {
    std::ofstream out(upload_file, std::ios::binary);
    const std::string block = pattern_block();
    for (std::uint64_t written = 0; written < kLargeBody;) {
      const std::size_t n = std::min<std::uint64_t>(block.size(), kLargeBody - written);
      out.write(block.data(), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::vector<std::string> common = {*curl,       "-q", "-sS",     "--max-time", "120",
                                           "--noproxy", "",   "--proxy", proxy};

  auto upload = common;
  upload.insert(upload.end(), {"-w", " %{http_code}", "--data-binary", "@" + upload_file.string(),
                               base + "/upload"});
  const auto uploaded = run_program(upload);
  ASSERT_EQ(uploaded.status, 0) << host.standard_error();
  EXPECT_EQ(uploaded.output, std::to_string(kLargeBody) + " 200");
  const auto uploads = server.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bytes, kLargeBody);
  EXPECT_TRUE(uploads[0].pattern_ok);
  std::filesystem::remove(upload_file);

  const auto download_file = dir_ / "download.bin";
  auto download = common;
  download.insert(download.end(),
                  {"-w", "%{http_code}", "-o", download_file.string(), base + "/download"});
  const auto downloaded = run_program(download);
  ASSERT_EQ(downloaded.status, 0) << host.standard_error();
  EXPECT_EQ(downloaded.output, "200");
  ASSERT_EQ(std::filesystem::file_size(download_file), kLargeBody);
  {
    std::ifstream in(download_file, std::ios::binary);
    std::vector<char> chunk(kPatternBlock);
    std::uint64_t offset = 0;
    bool pattern_ok = true;
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
      const auto n = static_cast<std::size_t>(in.gcount());
      pattern_ok = pattern_ok && matches_pattern({chunk.data(), n}, offset);
      offset += n;
    }
    EXPECT_TRUE(pattern_ok);
  }

  // A proxy that held either body whole would grow by more than 64 MiB; a streaming one stays
  // near its idle size. A sanitizer build keeps freed memory in quarantine, so there the growth
  // says nothing.
  const auto peak_hwm = status_kib(host.pid(), "VmHWM");
  RecordProperty("proxy_idle_vm_hwm_kib", std::to_string(idle_hwm));
  RecordProperty("proxy_peak_vm_hwm_kib", std::to_string(peak_hwm));
  std::cout << "proxy VmHWM: idle " << idle_hwm << " KiB, after 64 MiB up and down " << peak_hwm
            << " KiB\n";
  EXPECT_GT(peak_hwm, 0u);
#if !KESTRO_SANITIZED_BUILD
  EXPECT_LT(peak_hwm - idle_hwm, 32u * 1024);
#endif
}

// ---- Requests signed for AWS ----

constexpr std::string_view kSigningAccessKeyId = "AKIDE2ESIGN4Q7W";
constexpr std::string_view kSigningSecret = "e2e-secret-key-wJalrXUtnFEMI/K7MDENG+bPxRfiCY";
constexpr std::string_view kSigningToken = "e2e-session-token-FwoGZXIvYXdzEJr";
constexpr std::string_view kSigningService = "execute-api";
constexpr std::string_view kSigningRegion = "eu-west-1";
constexpr std::string_view kClientDate = "20200101T000000Z";
constexpr std::string_view kNonAsciiNote = "caf\xc3\xa9";
// Over the 16 MiB that signing holds in memory: spilled to a private file and forwarded from it.
constexpr std::size_t kSpilledBody = 40u * 1024 * 1024;

const std::map<std::string, std::string>& signing_credentials() {
  static const std::map<std::string, std::string> values = {
      {"AK", std::string(kSigningAccessKeyId)},
      {"SK", std::string(kSigningSecret)},
      {"ST", std::string(kSigningToken)}};
  return values;
}

std::string signing_pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 37 + 11) % 253);
  return out;
}

// The host in front of a loopback server workload, with a directive whose HTTP inject filters
// sign every request with AWS Signature Version 4 or 4a (the parameter: "4" or "4a").
class ProxyHostSigningTest : public ProxyHostTest,
                             public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ProxyHostTest::SetUp();
    server_.set_handler([](const RecordedRequest&) { return ScriptedReply::text(200, "signed"); });
    nlohmann::json directive = directive::with_inject(
        directive_to("127.0.0.1", server_.port(), false), {{"http",
                                                            {{"signature",
                                                              {{"aws",
                                                                {{"version", GetParam()},
                                                                 {"serviceName", kSigningService},
                                                                 {"region", kSigningRegion},
                                                                 {"accessKeyId", "$AK"},
                                                                 {"secretAccessKey", "$SK"},
                                                                 {"sessionToken", "$ST"}}}}}}}});
    control_plane_ =
        directive_control_plane(ca_, directive, [](const controlplane::RecordedCall& call) {
          return credentials_from(signing_credentials(), call);
        });

    const auto roots = dir_ / "ca.pem";
    write_text(roots, ca_.certificate_pem());
    host_ =
        std::make_unique<HostProcess>(control_plane_host_arguments(*control_plane_), dir_,
                                      std::vector<std::string>{"SSL_CERT_FILE=" + roots.string()});
    proxy_port_ = host_->next_listening_port();
    ASSERT_NE(proxy_port_, 0) << host_->standard_error();
    origin_ = "127.0.0.1:" + std::to_string(server_.port());
  }

  // Sends a PUT with `body` that carries a signature of the client's own and a header value the
  // signer must leave unsigned; returns the status.
  unsigned send(const std::string& path_and_query, const std::string& body) {
    const std::string head =
        "PUT http://" + origin_ + path_and_query + " HTTP/1.1\r\nHost: " + origin_ +
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(body.size()) +
        "\r\nAuthorization: AWS4-HMAC-SHA256 Credential=CLIENT/20200101/x/y/aws4_request, "
        "SignedHeaders=host, Signature=00\r\nX-Amz-Date: " +
        std::string(kClientDate) +
        "\r\nx-amz-security-token: client-token\r\nX-Note: " + std::string(kNonAsciiNote) + "\r\n";
    return exchange(proxy_port_, head, body).result_int();
  }

  // Checks the signature of the last request the server workload received without our signer:
  // botocore recomputes a version 4 authorization, OpenSSL verifies a version 4a signature.
  void expect_verified_signature(const std::string& sent_body, const std::string& path,
                                 const std::string& query) {
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty()) << host_->standard_error();
    const auto& received = requests.back();
    EXPECT_EQ(received.target, path + "?" + query);
    EXPECT_EQ(received.body.size(), sent_body.size());
    EXPECT_TRUE(received.body == sent_body) << "the body changed on its way";

    // The client's own values are replaced, not kept beside ours.
    const auto authorizations = received.headers.get_all("authorization");
    ASSERT_EQ(authorizations.size(), 1u) << host_->standard_error();
    const auto dates = received.headers.get_all("x-amz-date");
    ASSERT_EQ(dates.size(), 1u);
    const std::string amz_date(dates.front());
    EXPECT_NE(amz_date, kClientDate);
    EXPECT_EQ(received.headers.get_all("x-amz-security-token"),
              std::vector<std::string_view>{kSigningToken});
    EXPECT_EQ(received.headers.get_all("x-note"), std::vector<std::string_view>{kNonAsciiNote});

    const auto authorization = aws::parse_authorization(authorizations.front());
    const auto& names = authorization.signed_headers;
    EXPECT_EQ(std::count(names.begin(), names.end(), "x-note"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "x-amz-security-token"), 1);
    // Every signed header arrived once, so a verifier sees what was signed.
    std::vector<std::pair<std::string, std::string>> signed_headers;
    for (const auto& name : names) {
      const auto values = received.headers.get_all(name);
      EXPECT_EQ(values.size(), 1u) << name;
      signed_headers.emplace_back(name, values.empty() ? "" : std::string(values.front()));
    }

    if (GetParam() == "4") {
      EXPECT_EQ(authorization.algorithm, "AWS4-HMAC-SHA256");
      EXPECT_EQ(authorization.credential, std::string(kSigningAccessKeyId) + "/" +
                                              amz_date.substr(0, 8) + "/" +
                                              std::string(kSigningRegion) + "/" +
                                              std::string(kSigningService) + "/aws4_request");
      EXPECT_TRUE(received.headers.get_all("x-amz-region-set").empty());
      const auto python = aws::botocore_python();
      if (!python) {
        verified_independently_ = false;
        return;
      }
      const auto body_file = dir_ / "received-body";
      write_text(body_file, received.body);
      aws::BotocoreInput input;
      input.method = received.method;
      input.url = "http://" + origin_ + received.target;
      input.headers = signed_headers;
      input.body_file = body_file.string();
      input.amz_date = amz_date;
      input.access_key = kSigningAccessKeyId;
      input.secret_key = kSigningSecret;
      input.session_token = kSigningToken;
      input.service = kSigningService;
      input.region = kSigningRegion;
      EXPECT_EQ(aws::botocore_authorization(*python, input), authorizations.front());
      std::filesystem::remove(body_file);
    } else {
      EXPECT_EQ(authorization.algorithm, "AWS4-ECDSA-P256-SHA256");
      EXPECT_EQ(authorization.credential, std::string(kSigningAccessKeyId) + "/" +
                                              amz_date.substr(0, 8) + "/" +
                                              std::string(kSigningService) + "/aws4_request");
      EXPECT_EQ(received.headers.get_all("x-amz-region-set"),
                std::vector<std::string_view>{kSigningRegion});
      ::kestro::aws::Credentials keys{std::string(kSigningAccessKeyId),
                                      ::kestro::aws::Secret(std::string(kSigningSecret)),
                                      std::nullopt, ""};
      auto key = ::kestro::aws::derive_sigv4a_key(keys);
      ASSERT_TRUE(key.has_value());
      const aws::ReceivedRequest request{
          received.method, path, query, signed_headers,
          ::kestro::aws::hex_encode(::kestro::aws::sha256(received.body))};
      EXPECT_TRUE(aws::ecdsa_verify(
          key->public_key(), aws::v4a_string_to_sign(request, names, amz_date, kSigningService),
          authorization.signature));
    }
  }

  TestCa ca_;
  TestHttpServer server_;
  std::unique_ptr<controlplane::FakeControlPlane> control_plane_;
  std::unique_ptr<HostProcess> host_;
  asio::ip::port_type proxy_port_ = 0;
  std::string origin_;
  bool verified_independently_ = true;
};

TEST_P(ProxyHostSigningTest, SignsEmptySmallAndSpilledBodiesThatAVerifierAccepts) {
  const std::string large = signing_pattern(kSpilledBody);
  const std::vector<std::size_t> sizes = {0, 1234, kSpilledBody};
  for (const auto size : sizes) {
    SCOPED_TRACE("body of " + std::to_string(size));
    const std::string body = large.substr(0, size);
    const std::string path = "/v1/items/" + std::to_string(size);
    ASSERT_EQ(send(path + "?b=2&a=1", body), 200u) << host_->standard_error();
    expect_verified_signature(body, path, "b=2&a=1");
  }

  // The 40 MiB body went through a file, not through the process's memory. A sanitizer build
  // keeps freed memory in quarantine, so there the peak says nothing.
  const auto peak_hwm = status_kib(host_->pid(), "VmHWM");
  RecordProperty("proxy_peak_vm_hwm_kib", std::to_string(peak_hwm));
  std::cout << "proxy VmHWM after signing a 40 MiB body: " << peak_hwm << " KiB\n";
  EXPECT_GT(peak_hwm, 0u);
#if !KESTRO_SANITIZED_BUILD
  EXPECT_LT(peak_hwm, 64u * 1024);
#endif

  const auto log = host_->standard_error();
  for (const auto& [name, value] : signing_credentials()) {
    if (name == "AK") continue;  // the access key ID travels in the clear inside the signature
    EXPECT_EQ(log.find(value), std::string::npos) << name << " is in the log";
  }
  std::vector<std::string_view> secrets;
  for (const auto& [name, value] : signing_credentials()) {
    if (name != "AK") secrets.push_back(value);
  }
  expect_no_secret_in_events(*host_, *control_plane_, secrets);
  if (!verified_independently_) {
    GTEST_SKIP() << "version 4 signatures were not recomputed independently: no python3 with "
                    "botocore (Debian package python3-botocore)";
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ProxyHostSigningTest, ::testing::Values("4", "4a"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "4" ? std::string("V4") : std::string("V4a");
                         });

// ---- Cusp functions ----

TEST_F(ProxyHostTest, ACuspFunctionTokenReachesTheServerAndIsNotFetchedAgainWhileItLives) {
  constexpr std::string_view kCuspToken = "cusp-e2e-token-81f2c";
  TestCa ca;
  TestHttpServer token_endpoint;
  token_endpoint.on(
      "/token", ScriptedReply::text(
                    200, nlohmann::json{{"access_token", kCuspToken}, {"expires_in", 3600}}.dump(),
                    "application/json"));
  TestHttpServer server;
  server.on("/api", ScriptedReply::text(200, "with token"));
  const nlohmann::json function = {
      {"type", "credential"},
      {"data",
       {{"httpRequest",
         {{"method", "POST"},
          {"host", "127.0.0.1"},
          {"port", token_endpoint.port()},
          {"path", "/token"},
          {"tls", false},
          {"timeoutConnect", 5},
          {"timeout", 30},
          {"headers", nlohmann::json::array()},
          {"template", {{"type", "json"}, {"data", {{"grant_type", "client_credentials"}}}}}}},
        {"responseQuery",
         nlohmann::json::array(
             {{{"fieldTemplate", "$PROXY_TOKEN"},
               {"valueCollect",
                {{"type", "http.body"}, {"format", "json"}, {"path", "access_token"}}},
               {"cacheWith",
                {{"type", "http.body"}, {"format", "json"}, {"path", "expires_in"}}}}})}}}};
  nlohmann::json directive = directive::with_inject(
      directive_to("127.0.0.1", server.port(), false),
      {{"http",
        {{"headers", nlohmann::json::array(
                         {{{"action", "replace"}, {"Authorization", "Bearer $PROXY_TOKEN"}}})}}}});
  directive = directive::with_cusp_functions(directive, nlohmann::json::array({function}));
  auto control_plane = directive_control_plane(ca, directive);
  const auto roots = dir_ / "ca.pem";
  write_text(roots, ca.certificate_pem());
  HostProcess host(control_plane_host_arguments(*control_plane), dir_,
                   {"SSL_CERT_FILE=" + roots.string()});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  const std::string bearer = "Bearer " + std::string(kCuspToken);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    EXPECT_EQ(get_through(proxy_port, origin, "/api").result_int(), 200) << host.standard_error();
    const auto received = server.requests();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(received.back().headers.get_all("authorization"),
              std::vector<std::string_view>{bearer});
  }
  // The token answered for an hour: the second request took it from the credential cache, and
  // the control plane was never asked for it.
  const auto token_calls = token_endpoint.requests();
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_EQ(token_calls[0].method, "POST");
  EXPECT_EQ(nlohmann::json::parse(token_calls[0].body, nullptr, false),
            (nlohmann::json{{"grant_type", "client_credentials"}}));
  EXPECT_TRUE(control_plane->calls("GetCredentials").empty());
  EXPECT_EQ(host.standard_error().find(kCuspToken), std::string::npos)
      << "the cusp function's token is in the log";
  expect_no_secret_in_events(host, *control_plane, {kCuspToken});
}

// ---- The engine's own answers on a raw socket ----

struct RawAnswer {
  int status;
  std::string body;
};

struct RawCase {
  std::string name;
  // {PROXY}, {SERVER} and {REFUSED} stand for the proxy's port, the test server's port and a
  // port nobody listens on.
  std::string request;
  std::vector<RawAnswer> answers;
  std::string standard_error;  // a line the proxy logs, when the case expects one
};

std::string fill_ports(std::string text, const std::map<std::string, std::string>& ports) {
  for (const auto& [token, port] : ports) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
      text.replace(at, token.size(), port);
    }
  }
  return text;
}

class ProxyHostRawTest : public ProxyHostTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(ProxyHostRawTest, AnswersThenEndsTheConnection) {
  const RawCase& c = GetParam();
  TestHttpServer server;
  server.on("/one", ScriptedReply::text(200, "first"));
  server.on("/two", ScriptedReply::text(200, "second"));
  HostProcess host({"--listen", "127.0.0.1:0", "--server-roots", empty_roots_.string()}, dir_);
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  asio::io_context io;
  auto client = connect_client(io, proxy_port);
  asio::write(client,
              asio::buffer(fill_ports(c.request, {{"{PROXY}", std::to_string(proxy_port)},
                                                  {"{SERVER}", std::to_string(server.port())},
                                                  {"{REFUSED}", std::to_string(refused_port())}})));
  beast::flat_buffer buffer;
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    beast::http::response<beast::http::string_body> response;
    boost::system::error_code ec;
    beast::http::read(client, buffer, response, ec);
    ASSERT_FALSE(ec) << "answer " << i << ": " << ec.message() << "\n" << host.standard_error();
    EXPECT_EQ(response.result_int(), c.answers[i].status) << "answer " << i;
    EXPECT_EQ(response.body(), c.answers[i].body) << "answer " << i;
  }
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(peer_closed(client)) << host.standard_error();
  if (!c.standard_error.empty()) {
    EXPECT_TRUE(host.wait_for_standard_error(c.standard_error)) << host.standard_error();
  }
}

constexpr std::string_view kItself = "Agent Proxy not allowed to connect to itself.";

INSTANTIATE_TEST_SUITE_P(
    OddRequests, ProxyHostRawTest,
    ::testing::Values(
        RawCase{"NoHost", "GET /path HTTP/1.1\r\nConnection: close\r\n\r\n", {{400, ""}}, ""},
        RawCase{"ItselfByIpv4",
                "GET http://127.0.0.1:{PROXY}/ HTTP/1.1\r\nHost: 127.0.0.1:{PROXY}\r\n"
                "Connection: close\r\n\r\n",
                {{403, std::string(kItself)}},
                ""},
        RawCase{"ItselfByIpv6Loopback",
                "GET http://[::1]:{PROXY}/ HTTP/1.1\r\nHost: [::1]:{PROXY}\r\n"
                "Connection: close\r\n\r\n",
                {{403, std::string(kItself)}},
                ""},
        RawCase{"ItselfByMappedIpv4",
                "GET http://[::ffff:127.0.0.1]:{PROXY}/ HTTP/1.1\r\n"
                "Host: [::ffff:127.0.0.1]:{PROXY}\r\nConnection: close\r\n\r\n",
                {{403, std::string(kItself)}},
                ""},
        // Linux delivers a connection to 0.0.0.0 or :: to the host itself: without the check
        // each hop would forward the request again until no descriptor is left. The connection
        // goes on serving.
        RawCase{"ItselfByUnspecifiedIpv4",
                "GET http://0.0.0.0:{PROXY}/x HTTP/1.1\r\nHost: 0.0.0.0:{PROXY}\r\n\r\n"
                "GET http://127.0.0.1:{SERVER}/one HTTP/1.1\r\nHost: 127.0.0.1:{SERVER}\r\n"
                "Connection: close\r\n\r\n",
                {{403, std::string(kItself)}, {200, "first"}},
                ""},
        RawCase{"ItselfByUnspecifiedIpv6",
                "GET http://[::]:{PROXY}/x HTTP/1.1\r\nHost: [::]:{PROXY}\r\n"
                "Connection: close\r\n\r\n",
                {{403, std::string(kItself)}},
                ""},
        RawCase{"RefusedPort",
                "GET http://127.0.0.1:{REFUSED}/ HTTP/1.1\r\nHost: 127.0.0.1:{REFUSED}\r\n"
                "Connection: close\r\n\r\n",
                {{504, ""}},
                ""},
        RawCase{"TwoRequestsOnOneConnection",
                "GET http://127.0.0.1:{SERVER}/one HTTP/1.1\r\nHost: 127.0.0.1:{SERVER}\r\n\r\n"
                "GET http://127.0.0.1:{SERVER}/two HTTP/1.1\r\nHost: 127.0.0.1:{SERVER}\r\n"
                "Connection: close\r\n\r\n",
                {{200, "first"}, {200, "second"}},
                ""},
        RawCase{"Http2Preface",
                std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
                {},
                "HTTP/1.1 serve connection failed: invalid HTTP version parsed (found HTTP2 "
                "preface)"}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return info.param.name; });

// A request for 0.0.0.0 on the proxy's own port, the loop that once took every descriptor: one
// 403, nothing reaches a server, and a new connection is served as usual.
TEST_F(ProxyHostTest, RefusesTheUnspecifiedAddressOnItsOwnPortAndServesTheNextConnection) {
  TestHttpServer server;
  server.on("/after", ScriptedReply::text(200, "after the loop"));
  HostProcess host({"--listen", "127.0.0.1:0", "--server-roots", empty_roots_.string()}, dir_);
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  const auto exchange = [&](const std::string& authority, std::string_view path) {
    asio::io_context io;
    auto client = connect_client(io, proxy_port);
    asio::write(client,
                asio::buffer("GET http://" + authority + std::string(path) +
                             " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n"));
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    boost::system::error_code ec;
    beast::http::read(client, buffer, response, ec);
    EXPECT_FALSE(ec) << ec.message() << "\n" << host.standard_error();
    EXPECT_TRUE(peer_closed(client));
    return response;
  };

  const auto refused = exchange("0.0.0.0:" + std::to_string(proxy_port), "/x");
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused.body(), kItself);

  const auto served = exchange("127.0.0.1:" + std::to_string(server.port()), "/after");
  EXPECT_EQ(served.result_int(), 200);
  EXPECT_EQ(served.body(), "after the loop");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/after");
  // The loop blocker refused once: the first hop, so no request came back to the proxy.
  const std::string log = host.standard_error();
  const std::string refusal =
      "kestro_proxy::protocols::http::filters::loop_blocker " + std::string(kItself) + "\n";
  std::size_t refusals = 0;
  for (auto at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 1u) << log;

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.standard_error();
}

// ---- One HTTP/2 connection to the control plane ----

// Holds the GetPolicy answers until released, so that the calls of connections made at once are
// all open at the control plane together; afterwards every call is answered at once.
class PolicyGate {
 public:
  // `policy_for` gives the directive of a call.
  explicit PolicyGate(std::function<nlohmann::json(const controlplane::RecordedCall&)> policy_for)
      : policy_for_(std::move(policy_for)) {}

  std::optional<controlplane::Answer> answer(const controlplane::RecordedCall& call) {
    if (call.method != "GetPolicy") return std::nullopt;
    kestro::PolicyResponse policy;
    policy.set_policy(policy_for_(call).dump());
    std::lock_guard lock(mutex_);
    if (released_) return with_cache_control(controlplane::Answer::reply(policy));
    controlplane::Answer held;
    held.headers.emplace_back("cache-control", "max-age=3600");
    held.feed = std::make_shared<controlplane::StreamFeed>();
    held_.emplace_back(held.feed, policy.SerializeAsString());
    return held;
  }

  void release() {
    std::vector<std::pair<std::shared_ptr<controlplane::StreamFeed>, std::string>> held;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      held.swap(held_);
    }
    for (auto& [feed, message] : held) {
      feed->push_raw(std::move(message));
      feed->finish();
    }
  }

  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  static controlplane::Answer with_cache_control(controlplane::Answer answer) {
    answer.headers.emplace_back("cache-control", "max-age=3600");
    return answer;
  }

  std::function<nlohmann::json(const controlplane::RecordedCall&)> policy_for_;
  mutable std::mutex mutex_;
  bool released_ = false;
  std::vector<std::pair<std::shared_ptr<controlplane::StreamFeed>, std::string>> held_;
};

// Plain requests and decrypted tunnels to distinct targets (so that no directive comes from the
// cache) ask for their directives at once; the control plane holds them all open before it
// answers. Directive, credential, certificate and event calls must all arrive over one TCP
// connection, the directive calls as streams open side by side on it.
TEST_F(ProxyHostTest, ConcurrentConnectionsShareOneControlPlaneConnectionAsConcurrentStreams) {
  const auto curl = find_curl();
  if (!curl) GTEST_SKIP() << "no curl (Debian package curl)";
  constexpr int kPlain = 16;
  constexpr int kTunnels = 4;
  // Target ports only tell the connections apart: the directives send them to the servers.
  constexpr std::uint16_t kFirstPlainPort = 41000;
  constexpr std::uint16_t kFirstTunnelPort = 42000;

  TestCa ca;
  TestHttpServer plain;
  plain.set_handler([](const RecordedRequest&) { return ScriptedReply::text(200, "plain"); });
  TestHttpServer secure(ca.issue_server({"localhost"}, {"127.0.0.1"}));
  secure.set_handler([](const RecordedRequest&) { return ScriptedReply::text(200, "secure"); });
  nlohmann::json tunnel_directive =
      directive_to("127.0.0.1", static_cast<std::uint16_t>(secure.port()), true);
  tunnel_directive["clientWorkload"]["tls"] = true;
  nlohmann::json http = nlohmann::json::object();
  http["headers"] = nlohmann::json::array(
      {nlohmann::json{{"action", "replace"}, {"Authorization", "Bearer $API_TOKEN"}}});
  nlohmann::json inject = nlohmann::json::object();
  inject["http"] = http;
  tunnel_directive = directive::with_inject(tunnel_directive, inject);
  const nlohmann::json plain_directive =
      directive_to("127.0.0.1", static_cast<std::uint16_t>(plain.port()), false);

  PolicyGate gate([&](const controlplane::RecordedCall& call) {
    return policy_target_port(call) >= kFirstTunnelPort ? tunnel_directive : plain_directive;
  });
  auto control_plane = directive_control_plane(
      ca, plain_directive,
      [&](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
        if (auto answer = certificate_from(ca, call)) return answer;
        if (auto answer = credentials_for(call)) return answer;
        return gate.answer(call);
      });
  const auto roots = dir_ / "ca.pem";
  write_text(roots, ca.certificate_pem());
  auto arguments = control_plane_host_arguments(*control_plane);
  arguments.insert(arguments.end(), {"--server-roots", roots.string()});
  HostProcess host(arguments, dir_, {"SSL_CERT_FILE=" + roots.string()});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  std::vector<std::thread> clients;
  std::vector<unsigned> plain_status(kPlain, 0);
  std::vector<ProgramRun> tunnel_runs(kTunnels);
  for (int i = 0; i < kPlain; ++i) {
    clients.emplace_back([&, i] {
      const auto origin = "127.0.0.1:" + std::to_string(kFirstPlainPort + i);
      plain_status[i] = get_through(proxy_port, origin, "/p").result_int();
    });
  }
  for (int i = 0; i < kTunnels; ++i) {
    clients.emplace_back([&, i] {
      tunnel_runs[i] = run_program(
          {*curl, "-sS", "--proxy", "http://127.0.0.1:" + std::to_string(proxy_port), "--cacert",
           roots.string(), "https://127.0.0.1:" + std::to_string(kFirstTunnelPort + i) + "/t"});
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (gate.held() < kPlain + kTunnels && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto held = gate.held();
  gate.release();
  for (auto& client : clients) client.join();
  EXPECT_EQ(held, static_cast<std::size_t>(kPlain + kTunnels)) << host.standard_error();
  EXPECT_GE(control_plane->peak_open_calls(), static_cast<std::size_t>(kPlain + kTunnels));

  EXPECT_EQ(plain_status, std::vector<unsigned>(kPlain, 200)) << host.standard_error();
  for (const auto& run : tunnel_runs) {
    EXPECT_EQ(run.status, 0) << host.standard_error();
    EXPECT_EQ(run.output, "secure");
  }
  ASSERT_EQ(secure.requests().size(), static_cast<std::size_t>(kTunnels));
  for (const auto& request : secure.requests()) {
    EXPECT_EQ(request.headers.get_all("authorization"),
              std::vector<std::string_view>{"Bearer tok-e2e-5b1c9d"});
  }

  // The stop sends the queued events over the same connection.
  host.signal(SIGTERM);
  ASSERT_EQ(host.wait(), 0) << host.standard_error();
  std::map<std::string, std::set<std::string>> peers_by_method;
  std::set<std::string> peers;
  for (const auto& call : control_plane->calls()) {
    peers_by_method[call.method].insert(call.peer);
    peers.insert(call.peer);
  }
  EXPECT_EQ(control_plane->calls("GetPolicy").size(), static_cast<std::size_t>(kPlain + kTunnels));
  for (const auto* method : {"GetPolicy", "GetCredentials", "GetCertificate", "ReportEvents"}) {
    EXPECT_EQ(peers_by_method[method].size(), 1u) << method;
  }
  EXPECT_EQ(peers.size(), 1u) << ::testing::PrintToString(peers);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
