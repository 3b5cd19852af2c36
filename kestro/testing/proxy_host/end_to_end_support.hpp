#pragma once

// Support for the end-to-end tests of kestro_proxy_host: the program as a process whose whole
// output is kept, a control plane that answers each target host with its own directive, a local
// port that reaches a server through a CONNECT tunnel of the host (for clients that know no
// proxy, such as redis-cli and psql), and the search for secret markers in what the host wrote,
// reported and exposed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/net/test_ca.hpp"

namespace kestro::testing::proxy_host {

// kestro_proxy_host started with its standard output and error each in a file of `directory`,
// so that every line it ever wrote can be searched after it ended. Killed on destruction when
// still running.
class HostRun {
 public:
  // `environment`: the whole environment of the program ("NAME=value").
  HostRun(const std::filesystem::path& program, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment, const std::filesystem::path& directory);
  ~HostRun();
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  bool started() const { return started_; }
  // The rest of the first standard-output line that starts with `prefix` ("listening on "), once
  // written; none when the program ends or `bound` passes first.
  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds bound);
  // Whether the standard error holds `text` within `bound`.
  bool wait_for_standard_error(std::string_view text, std::chrono::milliseconds bound) const;
  // SIGTERM, then the exit status (128 + the signal when one ended it; -1 when it never ran).
  int stop();

  std::string standard_output() const;
  std::string standard_error() const;

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  bool started_ = false;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// A directive's server-workload endpoint: HTTP over TCP at `host`:`port`, with TLS or not.
nlohmann::json http_endpoint(std::string_view host, std::uint16_t port, bool tls);

// The port of an "IP:PORT" or "[IPv6]:PORT" text; 0 when it has none.
std::uint16_t port_of(std::string_view address);

// A control plane over TLS (its certificate from `ca`, for `host_name`) for the host: GetPolicy
// answers the directive routed to the request's target host (NOT_FOUND for any other host),
// GetCredentials the named values of `credentials`, GetCertificate a certificate signed by `ca`,
// ReportEvents an empty answer; directives and credentials are cached for an hour.
class ScenarioControlPlane {
 public:
  ScenarioControlPlane(const TestCa& ca, const std::string& host_name,
                       std::map<std::string, std::string> credentials);

  // The directive for every request whose target host is `host`.
  void route(const std::string& host, nlohmann::json directive);

  int port() const { return fake_->port(); }
  const controlplane::FakeControlPlane& fake() const { return *fake_; }
  // Every event of every report received, in order.
  std::vector<nlohmann::json> events() const;
  // The target host of every GetPolicy call, in order.
  std::vector<std::string> policy_hosts() const;

 private:
  struct Routes {
    std::mutex mutex;
    std::map<std::string, nlohmann::json> directives;
  };
  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
  std::unique_ptr<controlplane::FakeControlPlane> fake_;
};

// Listens on 127.0.0.1 and carries every connection it accepts through a CONNECT tunnel of the
// proxy at `proxy_port` to `authority`, both ways, half-closes included: the local end of a
// tunnel for a client that cannot speak to a proxy itself. The client's first bytes go right
// behind the CONNECT, before its answer, as a client that does not wait for the answer sends
// them: the tunnel then has them when it names the protocol, which it does without waiting. For
// protocols whose client speaks first (a server that greets first costs a 10 s wait).
class ConnectRelay {
 public:
  ConnectRelay(std::uint16_t proxy_port, std::string authority);
  ~ConnectRelay();
  ConnectRelay(const ConnectRelay&) = delete;
  ConnectRelay& operator=(const ConnectRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // The status line of every CONNECT answer so far ("HTTP/1.1 200 OK"; empty when none came).
  std::vector<std::string> answers() const;

 private:
  void accept_loop();
  void carry(int client);

  std::uint16_t proxy_port_;
  std::string authority_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> answers_;
  std::vector<std::thread> carriers_;
  std::thread acceptor_;
};

// The body of GET `path` on 127.0.0.1:`port` (no proxy), or none when no complete answer came.
std::optional<std::string> plain_get(std::uint16_t port, const std::string& path);

// A secret as it may show: its name, and one form of it (the value, or an encoding of it).
struct MarkerForm {
  std::string name;
  std::string text;
};

// Every form of `markers` that occurs in `text`, each with the line it is on.
std::vector<std::string> markers_found(std::string_view text,
                                       const std::vector<MarkerForm>& markers);

}  // namespace kestro::testing::proxy_host
