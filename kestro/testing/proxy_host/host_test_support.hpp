#pragma once

// What the tests of the kestro_proxy_host program share beside the process itself: loopback
// sockets, a look at the host's descriptors and log, and the TLS control plane that hands out one
// directive and takes the host's event reports.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"

namespace kestro::testing::proxy_host {

// A listening socket on 127.0.0.1 at a free port (stored in `port`); -1 when there is none.
int listen_loopback(std::uint16_t& port);
// A connected socket to 127.0.0.1:`port`; -1 (and a test failure) when the connect fails.
int connect_loopback(std::uint16_t port);
// A loopback port nobody listens on: bound and closed again.
std::uint16_t refused_port();

// Polls `done` every 20 ms until it holds or `bound` passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound);
// Whole milliseconds since `start` on the steady clock.
long ms_since(std::chrono::steady_clock::time_point start);

// One client connection, non-blocking, that keeps reading whatever the host answers while it
// sends, so that an answer given in the middle of an upload or a flood is seen as a client would
// see it, not lost behind what is still being sent.
class RawClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RawClient(std::uint16_t port);
  ~RawClient() { abort(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends `bytes` until the host ends the connection, `until` passes or `answered` holds, as a
  // client stops an upload that has had its final answer. When the host refuses more bytes,
  // what it wrote before is read for up to `gone_bound`.
  void send(std::string_view bytes, const std::function<bool()>& answered, Clock::time_point until,
            std::chrono::milliseconds gone_bound);
  // Reads until `done` holds, the host ends the connection, or `until` passes.
  void read_until(const std::function<bool()>& done, Clock::time_point until);
  // Closes the connection from this side.
  void abort();

  const std::string& received() const { return received_; }
  std::uint64_t sent() const { return sent_; }
  // The host ended the connection (end of stream or reset), or this side closed it.
  bool closed() const { return closed_after_.has_value() || fd_ < 0; }
  // When the host ended the connection, counted from the connect.
  std::optional<std::chrono::milliseconds> closed_after() const { return closed_after_; }

 private:
  void wait_for(short events, Clock::time_point until);
  void read_available();
  void mark_closed();

  Clock::time_point start_;
  int fd_;
  std::string received_;
  std::uint64_t sent_ = 0;
  std::optional<std::chrono::milliseconds> closed_after_;
};

// The number of open descriptors of the process `pid`.
std::size_t open_descriptors(pid_t pid);

// The host's warnings, errors and last words, without the debug lines around them.
std::string notable_log(const HostProcess& host);

// A control plane over TLS that answers every GetPolicy with `directive`, for one hour, accepts
// every ReportEvents, and answers first the calls that `responder` decides.
std::unique_ptr<controlplane::FakeControlPlane> directive_control_plane(
    const TestCa& ca, const nlohmann::json& directive,
    std::function<std::optional<controlplane::Answer>(const controlplane::RecordedCall&)>
        responder = nullptr);

// The host's command line for `control_plane`, with the access token the tests look for.
inline constexpr std::string_view kHostAccessToken = "e2e-access-token";
std::vector<std::string> control_plane_host_arguments(
    const controlplane::FakeControlPlane& control_plane);
// The same for a control plane said to be at 127.0.0.1:`port`, whatever listens there.
std::vector<std::string> control_plane_host_arguments(std::uint16_t port);

// A directive that sends the workload to `host`:`port`, over TLS or not.
nlohmann::json directive_to(std::string_view host, std::uint16_t port, bool tls);

// Every event of every report the control plane received, in order.
std::vector<nlohmann::json> reported_events(const controlplane::FakeControlPlane& control_plane);

}  // namespace kestro::testing::proxy_host
