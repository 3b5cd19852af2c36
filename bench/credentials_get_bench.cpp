// `credentials get` as a user runs it: the real kestro_agent_cli process against the local
// identity service, key set and control plane, inside a private network namespace whose
// /etc/hosts maps the service names to loopback (root needed). Each repetition is one run of the
// program; the time is its wall time from start to exit (median over the repetitions). Counters:
//   cli_cpu_ms        the program's own CPU time, user and system, all its threads (what
//                     `perf stat -e task-clock` counts), as the bench's reaped children;
//   cli_peak_rss_KiB  the program's peak resident memory (wait4's ru_maxrss);
//   fakes_ms          time the local services spent answering its requests, arrival to answer
//                     (identity_ms + control_plane_ms): the share of the wall time that is
//                     waiting on the services themselves, as opposed to the program's own work,
//                     its start-up, TLS handshakes and assessment gathering.
// Run: build/kestro/testing/services/credentials_get_bench [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kestro/testing/services/child_process.hpp"
#include "kestro/testing/services/local_services.hpp"
#include "kestro/testing/services/private_network.hpp"

namespace {

using kestro::testing::services::ChildOutcome;
using kestro::testing::services::HandlingTimes;
using kestro::testing::services::LocalServices;

constexpr const char* kClientId =
    "kestro:bench:acme:identity:oidc_id_token:6f1c2a9e-3b4d-4e8f-9a0b-1c2d3e4f5a6b";

LocalServices* g_services = nullptr;
std::string g_ca_file;

kestro::core::Result<ChildOutcome> run_cli() {
  return kestro::testing::services::run_child(
      KESTRO_AGENT_CLI_PATH,
      {"credentials", "get", "--client-id", kClientId, "--id-token", "local.identity.token",
       "--server-workload-host", "orders-db.internal.example.com", "--server-workload-port", "5432",
       "--credential-names", "PGUSER,PGPASSWORD"},
      {"PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + g_ca_file});
}

double ms(std::chrono::nanoseconds time) { return static_cast<double>(time.count()) / 1e6; }

// User and system time of every child reaped so far: the program runs are this process's only
// children (the services are threads of its own).
std::chrono::nanoseconds children_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto time = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return time(usage.ru_utime) + time(usage.ru_stime);
}

void BM_CredentialsGetProcess(benchmark::State& state) {
  for (auto _ : state) {
    const HandlingTimes::Totals identity_before = g_services->identity_handling();
    const HandlingTimes::Totals control_before = g_services->control_plane_handling();
    const auto cpu_before = children_cpu_time();
    auto outcome = run_cli();
    const auto cpu = children_cpu_time() - cpu_before;
    if (!outcome || outcome->exit_status != 0) {
      state.SkipWithError(outcome ? outcome->err.c_str() : "the program did not start");
      break;
    }
    const auto identity = g_services->identity_handling().time - identity_before.time;
    const auto control_plane = g_services->control_plane_handling().time - control_before.time;
    state.SetIterationTime(std::chrono::duration<double>(outcome->wall_time).count());
    state.counters["cli_cpu_ms"] = ms(cpu);
    state.counters["cli_peak_rss_KiB"] = static_cast<double>(outcome->peak_rss_kib);
    state.counters["identity_ms"] = ms(identity);
    state.counters["control_plane_ms"] = ms(control_plane);
    state.counters["fakes_ms"] = ms(identity + control_plane);
  }
}

bool has_flag(int argc, char** argv, const char* prefix) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: every thread and child started later shares the private network.
  auto entered = kestro::testing::services::enter_private_network(
      {{"acme.id.kestro.cloud", "127.0.0.2"}, {"acme.ec.kestro.cloud", "127.0.0.3"}});
  if (!entered) {
    std::fprintf(stderr,
                 "credentials_get_bench: needs a private network and mount namespace (root, "
                 "unshare allowed): %s\n",
                 entered.error().failure_line().c_str());
    return 1;
  }
  auto services = LocalServices::start({});
  if (!services) {
    std::fprintf(stderr, "credentials_get_bench: %s\n", services.error().failure_line().c_str());
    return 1;
  }
  g_services = services->get();
  char path[] = "/tmp/kestro-bench-ca-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    return 1;
  }
  ::close(fd);
  g_ca_file = path;
  // The machine's own roots and the services' CA, as on a user's machine where the control plane's
  // CA is one of the system's roots: the program's start-up reads the whole bundle.
  {
    std::ifstream system_roots(X509_get_default_cert_file(), std::ios::binary);
    std::ofstream out(g_ca_file, std::ios::binary);
    if (system_roots) out << system_roots.rdbuf() << "\n";
    out << g_services->ca_pem();
  }

  // One run outside the measurement: it shows a broken set-up at once and warms the caches.
  auto first = run_cli();
  if (!first || first->exit_status != 0) {
    std::fprintf(stderr, "credentials_get_bench: the program failed: %s\n",
                 first ? first->err.c_str() : first.error().failure_line().c_str());
    ::unlink(g_ca_file.c_str());
    return 1;
  }

  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=20";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  if (!has_flag(argc, argv, "--benchmark_repetitions")) {
    args.push_back(repetitions.data());
  }
  if (!has_flag(argc, argv, "--benchmark_report_aggregates_only")) {
    args.push_back(aggregates.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RegisterBenchmark("credentials_get/process", BM_CredentialsGetProcess)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(g_ca_file.c_str());
  return 0;
}
