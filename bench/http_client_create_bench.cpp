// The cost of making an HTTP client (net::HttpClient::create), which is mostly the TLS set-up:
// reading and parsing the trusted roots and handing them to a new SSL context.
//   BM_FirstCreateInProcess    the very first client of the process, system roots (one run);
//   BM_CreateWithFreshSystemRoots
//                              a client whose system roots have just changed (the file of
//                              SSL_CERT_FILE, a copy of the system bundle, gets a new time), so
//                              the bundle is read and parsed again: what any first build costs;
//   BM_CreateWithSystemRoots   later clients with the same settings (also from 4 threads);
//   BM_CreateWithSystemRootsAndExtraPem
//                              later clients that also trust one extra root;
//   BM_CreateWithExtraPemOnly  later clients that trust one extra root and no system root.
// Run: build/kestro/net/http_client_create_bench [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kestro/net/http_client.hpp"
#include "kestro/testing/net/test_ca.hpp"

namespace {

using kestro::net::HttpClient;
using kestro::net::HttpClientConfig;

void create_or_fail(benchmark::State& state, const HttpClientConfig& config) {
  auto client = HttpClient::create(config);
  if (!client) state.SkipWithError(client.error().message().c_str());
  benchmark::DoNotOptimize(client);
}

const std::string& extra_pem() {
  static const std::string pem = kestro::testing::TestCa("Bench Extra CA").certificate_pem();
  return pem;
}

void BM_FirstCreateInProcess(benchmark::State& state) {
  for (auto _ : state) create_or_fail(state, {});
}
BENCHMARK(BM_FirstCreateInProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CreateWithFreshSystemRoots(benchmark::State& state) {
  const char* env = X509_get_default_cert_file_env();
  const char* old = std::getenv(env);
  const std::string saved = old ? old : "";
  std::ifstream in(old && *old ? old : X509_get_default_cert_file(), std::ios::binary);
  const std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto file = std::filesystem::temp_directory_path() / "kestro-bench-roots.pem";
  std::ofstream(file, std::ios::binary) << bundle;
  ::setenv(env, file.c_str(), 1);
  auto time = std::filesystem::last_write_time(file);
  for (auto _ : state) {
    state.PauseTiming();
    time += std::chrono::seconds(1);  // the same roots, but changed as far as a reader can tell
    std::filesystem::last_write_time(file, time);
    state.ResumeTiming();
    create_or_fail(state, {});
  }
  if (old) {
    ::setenv(env, saved.c_str(), 1);
  } else {
    ::unsetenv(env);
  }
  std::filesystem::remove(file);
}
BENCHMARK(BM_CreateWithFreshSystemRoots)->Unit(benchmark::kMillisecond);

void BM_CreateWithSystemRoots(benchmark::State& state) {
  create_or_fail(state, {});  // not timed: the roots are parsed by now
  for (auto _ : state) create_or_fail(state, {});
}
BENCHMARK(BM_CreateWithSystemRoots)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);

void BM_CreateWithSystemRootsAndExtraPem(benchmark::State& state) {
  HttpClientConfig config;
  config.tls.extra_root_pems = {extra_pem()};
  create_or_fail(state, config);
  for (auto _ : state) create_or_fail(state, config);
}
BENCHMARK(BM_CreateWithSystemRootsAndExtraPem)->Unit(benchmark::kMicrosecond);

void BM_CreateWithExtraPemOnly(benchmark::State& state) {
  HttpClientConfig config;
  config.tls.use_system_roots = false;
  config.tls.extra_root_pems = {extra_pem()};
  create_or_fail(state, config);
  for (auto _ : state) create_or_fail(state, config);
}
BENCHMARK(BM_CreateWithExtraPemOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
