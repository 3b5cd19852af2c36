#pragma once

// What the tests of the kestro_proxy_host program share beside the process itself: loopback
// sockets, a look at the host's descriptors and log, and the TLS control plane that hands out one
// directive and takes the host's event reports.

#include <sys/types.h>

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
