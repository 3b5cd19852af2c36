// Decrypted CONNECT tunnels through kestro_proxy_host: the cost of a tunnel's set-up with its key
// pair cached (CONNECT, directive from the cache, TLS handshake; wall time per tunnel, client
// included, one tunnel after the other; the host's CPU time per tunnel) and the resident memory
// that the host holds per idle decrypted tunnel. A control plane over TLS in this process issues
// a decrypting directive and signs the host's certificate requests with a test CA.
// Run: build/kestro/testing/proxy_host/tunnel_bench
// build/kestro/testing/proxy_host/kestro_proxy_host [tunnels]
//
// With "names N", N tunnels one after the other, each to a new host name under one directive
// that decrypts for every host, each closed after its handshake: what every new name costs the
// host in resident memory and CPU time, printed every 1000 names (the key pairs and directives
// that the host caches per name, up to their bounds). Arguments after N go to the host.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestro.pb.h"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/process_usage.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace cp = kestro::testing::controlplane;
using kestro::testing::proxy_host::cpu_seconds;

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The port of the host's "listening on" line.
int listening_port(int fd) {
  std::string out;
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    if (c != '\n') {
      out.push_back(c);
      continue;
    }
    if (out.rfind("listening on ", 0) == 0) return std::stoi(out.substr(out.rfind(':') + 1));
    out.clear();
  }
  return 0;
}

using Tunnel = asio::ssl::stream<tcp::socket>;

std::unique_ptr<Tunnel> open_tunnel(asio::io_context& io, asio::ssl::context& tls, int proxy_port,
                                    const std::string& authority) {
  auto tunnel = std::make_unique<Tunnel>(io, tls);
  auto& socket = tunnel->next_layer();
  socket.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(proxy_port)));
  asio::write(socket, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                   "\r\n\r\n"));
  std::string head;
  char c = 0;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    asio::read(socket, asio::buffer(&c, 1));
    head.push_back(c);
  }
  tunnel->handshake(asio::ssl::stream_base::client);
  return tunnel;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: tunnel_bench <kestro_proxy_host> [tunnels]\n"
                 "       tunnel_bench <kestro_proxy_host> names <count> [host arguments]\n");
    return 2;
  }
  const bool new_names = argc > 3 && std::string(argv[2]) == "names";
  const int count = new_names ? std::atoi(argv[3]) : argc > 2 ? std::atoi(argv[2]) : 500;
  rlimit limit{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &limit);

  kestro::testing::TestCa ca;
  const auto issued = ca.issue_server({"localhost"}, {"127.0.0.1"});
  // The tunnel's target: nothing is sent to it, the tunnels stay idle.
  const std::string authority = "127.0.0.1:9";
  nlohmann::json directive =
      kestro::testing::directive::base_directive({{"applicationProtocol", "HTTP"},
                                                  {"tls", true},
                                                  {"transportProtocol", "TCP"},
                                                  {"host", "127.0.0.1"},
                                                  {"port", 9}});
  directive["clientWorkload"]["tls"] = true;
  // No service endpoint: the directive matches every tunnel host.
  if (new_names) directive["targetWorkload"]["serviceEndpoint"] = nullptr;
  cp::FakeControlPlane::Options options;
  options.tls = cp::ServerTls{issued.chain_pem, issued.private_key_pem};
  options.record_calls = false;
  options.responder = [&](const cp::RecordedCall& call) -> std::optional<cp::Answer> {
    if (call.method == "GetPolicy") {
      kestro::PolicyResponse policy;
      policy.set_policy(directive.dump());
      auto answer = cp::Answer::reply(policy);
      answer.headers.emplace_back("cache-control", "max-age=3600");
      return answer;
    }
    if (call.method == "GetCertificate") {
      kestro::CertificateRequest request;
      request.ParseFromString(call.request);
      kestro::CertificateResponse response;
      response.set_certificate_chain(
          ca.sign_csr(request.certificate_signing_request(), 30).chain_pem);
      return cp::Answer::reply(response);
    }
    if (call.method == "ReportEvents") return cp::Answer::reply(kestro::EventResponse());
    return std::nullopt;
  };
  cp::FakeControlPlane control_plane(std::move(options));

  const auto roots = std::filesystem::temp_directory_path() / "tunnel_bench_ca.pem";
  std::ofstream(roots) << ca.certificate_pem();

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text = {argv[1],
                                        "--listen",
                                        "127.0.0.1:0",
                                        "--control-plane",
                                        "https://127.0.0.1:" + std::to_string(control_plane.port()),
                                        "--access-token",
                                        "bench"};
  for (int i = 4; new_names && i < argc; ++i) argv_text.emplace_back(argv[i]);
  std::vector<std::string> env_text = {"SSL_CERT_FILE=" + roots.string(),
                                       "KESTRO_REGISTRATION_DELAY_WINDOW=0",
                                       "KESTRO_LOG_LEVEL=error"};
  std::vector<char*> host_argv, host_env;
  for (auto& a : argv_text) host_argv.push_back(a.data());
  host_argv.push_back(nullptr);
  for (auto& e : env_text) host_env.push_back(e.data());
  host_env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[1], &actions, nullptr, host_argv.data(), host_env.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 1;
  }
  ::close(out[1]);
  const int proxy_port = listening_port(out[0]);
  if (proxy_port == 0) return 1;

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(roots.string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  if (new_names) {
    // The first name fills what the host sets up once; the figures count from there.
    open_tunnel(io, tls, proxy_port, "n0.names.test:443");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_start = resident_kib(pid);
    const double cpu_start = cpu_seconds(pid);
    long rss_mark = rss_start;
    int mark = 0;
    std::printf("names   host resident KiB   KiB per name since last line   CPU ms per name\n");
    for (int i = 1; i <= count; ++i) {
      open_tunnel(io, tls, proxy_port, "n" + std::to_string(i) + ".names.test:443");
      if (i % 1000 != 0 && i != count) continue;
      const long rss = resident_kib(pid);
      std::printf("%6d   %18ld   %28.2f   %15.2f\n", i, rss,
                  static_cast<double>(rss - rss_mark) / (i - mark),
                  (cpu_seconds(pid) - cpu_start) * 1e3 / i);
      rss_mark = rss;
      mark = i;
    }
    std::printf("overall %.2f KiB per name over %d names\n",
                static_cast<double>(resident_kib(pid) - rss_start) / count, count);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::filesystem::remove(roots);
    return 0;
  }
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  // The first tunnel obtains the certificate and fills the caches.
  tunnels.push_back(open_tunnel(io, tls, proxy_port, authority));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = resident_kib(pid);
  const double cpu_before = cpu_seconds(pid);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < count; ++i) tunnels.push_back(open_tunnel(io, tls, proxy_port, authority));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double host_cpu = cpu_seconds(pid) - cpu_before;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = resident_kib(pid);
  std::printf("set-up      %.0f µs per decrypted tunnel (key pair cached, client included)\n",
              seconds * 1e6 / (count - 1));
  std::printf(
      "host CPU    %.0f µs per decrypted tunnel (CONNECT, cached directive and key pair, "
      "handshake)\n",
      host_cpu * 1e6 / (count - 1));
  std::printf("idle        %d tunnels  host resident %.1f KB per tunnel\n", count - 1,
              static_cast<double>(after - before) / (count - 1));
  tunnels.clear();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove(roots);
  return 0;
}
