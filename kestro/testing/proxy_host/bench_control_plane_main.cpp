// kestro_bench_control_plane: the bench control plane as a program of its own, reached over TLS
// as a deployed control plane is, so that a benchmark can run it on another core than the proxy
// host and leave its work (the TLS and HTTP/2 of the receiving side, the answers, the event
// reports' reception) out of the engine's figures. Test support only.
//
// At start it makes a throw-away certificate authority and a server certificate for 127.0.0.1,
// ::1 and localhost, writes the CA certificate to --ca-file (for the host's
// --control-plane-roots), then listens and prints "listening on IP:PORT". It stays in the
// foreground; on SIGTERM or SIGINT it prints "received N events in M reports", removes the CA
// file and exits with status 0. A start that fails ends it with status 1, a bad command line with
// status 2. No key is written anywhere.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/bench_control_plane.hpp"
#include "kestro/testing/proxy_host/listen_address.hpp"

namespace {

constexpr std::string_view kProgram = "kestro_bench_control_plane";
constexpr int kUsageError = 2;
constexpr int kStartFailure = 1;

int fail(int status, const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n";
  return status;
}

// Written beside its final name and renamed into place, so that a reader that finds the file
// finds all of it.
bool write_whole_file(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) std::filesystem::remove(partial, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("The bench control plane over TLS, for benchmarks of the proxy host",
               std::string(kProgram));
  std::string listen_text;
  std::string bench_token;
  std::string ca_file;
  app.add_option("--listen", listen_text, "IP:PORT to listen on ([IPv6]:PORT; port 0 picks one)")
      ->required();
  app.add_option("--token", bench_token,
                 "The value the directive injects as the bearer token (BENCH_TOKEN)")
      ->required();
  app.add_option("--ca-file", ca_file,
                 "Where to write the PEM certificate of the CA that issued the server's "
                 "certificate (removed again at the stop)")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kUsageError;
  }
  const auto endpoint = kestro::testing::proxy_host::parse_listen_address(listen_text);
  if (!endpoint) {
    return fail(kUsageError, "--listen " + listen_text +
                                 ": an IPv4 address or an [IPv6] address in brackets, a colon "
                                 "and a port are needed");
  }

  // The signals are taken by sigwait below: blocked before the server starts its threads, which
  // inherit the mask, so that none of them ends the process by the default action.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    return fail(kStartFailure, "cannot block the stop signals");
  }

  const kestro::testing::TestCa ca("Kestro Bench Control Plane CA");
  const auto server = ca.issue_server({"localhost"}, {"127.0.0.1", "::1"});
  if (!write_whole_file(ca_file, ca.certificate_pem())) {
    return fail(kStartFailure, "cannot write --ca-file " + ca_file);
  }
  kestro::testing::proxy_host::BenchControlPlane bench(
      bench_token, kestro::testing::proxy_host::listen_address_text(*endpoint),
      kestro::testing::controlplane::ServerTls{server.chain_pem, server.private_key_pem});
  if (bench.port() == 0) {
    std::error_code ignored;
    std::filesystem::remove(ca_file, ignored);
    return fail(kStartFailure, "cannot listen on " + listen_text);
  }
  auto bound = *endpoint;
  bound.port(static_cast<unsigned short>(bench.port()));
  std::cout << "listening on " << kestro::testing::proxy_host::listen_address_text(bound)
            << std::endl;

  int signal_number = 0;
  if (sigwait(&stop_signals, &signal_number) != 0) return fail(kStartFailure, "sigwait failed");
  const auto reported = bench.reported_events();
  std::cout << "signal " << signal_number << " received; received " << reported.events
            << " events in " << reported.reports << " reports" << std::endl;
  std::error_code ignored;
  std::filesystem::remove(ca_file, ignored);
  return 0;
}
