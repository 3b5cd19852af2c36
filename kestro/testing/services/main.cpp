// kestro_local_services: the identity service, its key set and the control plane's agent service
// on local addresses, for running `credentials get` end to end without any cloud. Test support
// only: it hands out tokens to anyone and serves made-up credentials.
//
// Writes the test CA's certificate to --ca-file, prints one line starting with "ready" once both
// services listen, and stops on SIGTERM or SIGINT, printing the time spent answering requests.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "kestro/testing/services/local_services.hpp"

namespace {

using kestro::testing::services::CredentialsAnswer;
using kestro::testing::services::HandlingTimes;
using kestro::testing::services::LocalServices;
using kestro::testing::services::LocalServicesOptions;

// "host:port", the host optionally in brackets.
bool split_listen_address(const std::string& text, std::string& host, std::uint16_t& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    return false;
  }
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long value = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) {
      return false;
    }
  }
  port = static_cast<std::uint16_t>(value);
  return !host.empty();
}

std::string describe(const HandlingTimes::Totals& totals) {
  return fmt::format("{} requests in {:.3f} ms", totals.requests,
                     static_cast<double>(totals.time.count()) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Local identity service and control plane for running credentials get end to end",
               "kestro_local_services");
  LocalServicesOptions options;
  std::string identity_listen = "127.0.0.2:443";
  std::string control_plane_listen = "127.0.0.3:443";
  std::string ca_file;
  std::uint16_t token_status = 0;
  bool without_cache_control = false;
  app.add_option("--tenant", options.tenant, "Tenant the tokens are issued for")
      ->capture_default_str();
  app.add_option("--stack-domain", options.stack_domain,
                 "Stack domain: the services are <tenant>.id.<domain> and <tenant>.ec.<domain>")
      ->capture_default_str();
  app.add_option("--identity-listen", identity_listen, "Address of the identity service")
      ->capture_default_str();
  app.add_option("--control-plane-listen", control_plane_listen,
                 "Address of the control plane's agent service")
      ->capture_default_str();
  app.add_option("--ca-file", ca_file, "Where to write the test CA's certificate (PEM)")
      ->required();
  app.add_option("--token-failure-status", token_status,
                 "Refuse every token request with this HTTP status");
  app.add_flag("--credentials-without-cache-control", without_cache_control,
               "Answer GetCredentials without a cache-control max-age");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  if (!split_listen_address(identity_listen, options.identity_address, options.identity_port) ||
      !split_listen_address(control_plane_listen, options.control_plane_address,
                            options.control_plane_port)) {
    std::cerr << "kestro_local_services: a listen address is host:port\n";
    return 2;
  }
  if (token_status != 0) {
    options.token_failure_status = token_status;
  }
  if (without_cache_control) {
    options.credentials_answer = CredentialsAnswer::kWithoutCacheControl;
  }

  // Blocked before any thread starts, so that every thread leaves them to sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto services = LocalServices::start(options);
  if (!services) {
    std::cerr << "kestro_local_services: " << services.error().failure_line() << "\n";
    return 1;
  }
  {
    std::ofstream ca(ca_file, std::ios::trunc);
    ca << (*services)->ca_pem();
    if (!ca.flush()) {
      std::cerr << "kestro_local_services: cannot write " << ca_file << "\n";
      return 1;
    }
  }
  std::cout << "ready identity=https://" << (*services)->identity_host() << " (" << identity_listen
            << ") control-plane=https://" << (*services)->control_plane_host() << " ("
            << control_plane_listen << ")" << std::endl;

  int signal = 0;
  sigwait(&stop_signals, &signal);
  const auto identity = (*services)->identity_handling();
  const auto control_plane = (*services)->control_plane_handling();
  services->reset();
  std::cout << "handled: identity service " << describe(identity) << ", control plane "
            << describe(control_plane) << std::endl;
  return 0;
}
