#pragma once

// A control plane for benchmarks and end-to-end runs of the proxy host: a real gRPC server on
// loopback that lets every workload through to where it asked to go, with one credential injected
// as a bearer token. In the host's own process (--bench), or as a program of its own over TLS
// (kestro_bench_control_plane), so that its work is not charged to the engine.
//
// - GetPolicy: a directive for the requested target host and port (plain TCP, no TLS) whose
//   inject filter replaces "Authorization" with "Bearer $BENCH_TOKEN"; "cache-control:
//   max-age=3600".
// - GetCredentials: BENCH_TOKEN is the token given at start (other names have no value);
//   "cache-control: max-age=3600".
// - ReportEvents: accepted and counted.
// Every call must carry "authorization: Bearer <kBenchAccessToken>".

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/testing/controlplane/fake_control_plane.hpp"

namespace kestro::testing::proxy_host {

// The access token the agent presents to the bench control plane.
inline constexpr std::string_view kBenchAccessToken = "bench-access-token";
// The credential that the bench directive injects.
inline constexpr std::string_view kBenchCredentialName = "BENCH_TOKEN";
// The lifetime of every policy and credentials answer, seconds.
inline constexpr int kBenchMaxAgeSeconds = 3600;

// The answer to one call; none for a method the bench does not serve.
std::optional<controlplane::Answer> bench_answer(const controlplane::RecordedCall& call,
                                                 std::string_view bench_token);

class BenchControlPlane {
 public:
  // Listens on `listen_address` ("127.0.0.1:0": a free port), over TLS with `tls`, once
  // constructed; port() is 0 when it could not.
  explicit BenchControlPlane(std::string bench_token, std::string listen_address = "127.0.0.1:0",
                             std::optional<controlplane::ServerTls> tls = std::nullopt);

  // "127.0.0.1:<port>".
  std::string address() const { return server_->address(); }
  int port() const { return server_->port(); }

  // What the ReportEvents calls so far carried: the events (their reports' counts) and the calls.
  struct Reported {
    std::uint64_t events = 0;
    std::uint64_t reports = 0;
  };
  Reported reported_events() const;

 private:
  struct Counts {
    std::atomic<std::uint64_t> events{0};
    std::atomic<std::uint64_t> reports{0};
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::unique_ptr<controlplane::FakeControlPlane> server_;
};

}  // namespace kestro::testing::proxy_host
