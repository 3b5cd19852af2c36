#pragma once

// What the tests of the kestro_proxy_host program share beside the process itself: loopback
// sockets, a look at the host's descriptors and log, and the TLS control plane that hands out one
// directive and takes the host's event reports.

#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"

namespace kestro::testing::proxy_host {

// A listening socket on 127.0.0.1 at a free port (stored in `port`); -1 when there is none.
int listen_loopback(std::uint16_t& port);
// A connected socket to 127.0.0.1:`port`; -1 (and a test failure) when the connect fails.
int connect_loopback(std::uint16_t port);
// A loopback port whose connects are refused, kept so for the rest of the process: bound and
// never listened on, so no other socket can take it.
std::uint16_t refused_port();
// The next connection on `listen_fd`, retried when a signal interrupts the wait; -1 once
// `stopping` holds or the socket fails, which ends a server's accept loop.
int accept_connection(int listen_fd, const std::atomic<bool>& stopping);

// A client socket to 127.0.0.1:`port` whose reads and writes give up after a generous bound, so
// that a host that never answers fails the test instead of hanging it.
boost::asio::ip::tcp::socket connect_client(boost::asio::io_context& io, std::uint16_t port);
// Sends a CONNECT for `authority` (with `behind` right after it, before any answer) and reads
// the answer's head; the socket then carries the tunnel. 0 when no answer came.
unsigned connect_through(boost::asio::ip::tcp::socket& socket, const std::string& authority,
                         const std::string& behind = {});
// Sends `request` on a connection of its own and reads until the host ends it or `until`
// passes; what came back.
std::string exchange_once(std::uint16_t port, std::string_view request,
                          std::chrono::steady_clock::time_point until);
// The status of an HTTP/1.1 answer at the front of `received`; 0 when there is none.
int status_of(const std::string& received);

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

// ---- Messages as raw bytes ----

std::string lower(std::string text);
// `text` without spaces and tabs at either end.
std::string trim(std::string_view text);
// The members of a comma-separated list, trimmed, empty members dropped, in lower case.
std::vector<std::string> list_members(std::string_view value);

using Fields = std::vector<std::pair<std::string, std::string>>;  // names in lower case

// A message head: its first line and its fields in order of arrival, values trimmed.
struct Head {
  std::string start_line;
  Fields fields;
  std::size_t size = 0;  // with the empty line that ends it
};

// The head at the front of `bytes`; none while it is incomplete.
std::optional<Head> parse_head(std::string_view bytes);
std::vector<std::string> values_of(const Fields& fields, std::string_view name);
// A chunked body at the front of `bytes`, decoded; the size of its framing in `used`. None while
// it is incomplete or when its framing is broken.
std::optional<std::string> decode_chunked(std::string_view bytes, std::size_t& used);
// Whether the last transfer coding is chunked.
bool is_chunked(const Fields& fields);
// The leading digits of the first Content-Length, however the rest of the value reads.
std::optional<std::uint64_t> content_length(const Fields& fields);
// The body after a request head, once it is complete: `rest` framed as the head says (chunked,
// a length or none), the size of its framing in `used`. None while it is incomplete or broken.
std::optional<std::string> complete_body(const Head& head, std::string_view rest,
                                         std::size_t& used);

// One answer as the client received it.
struct Answer {
  std::string status_line;
  int status = 0;
  Fields fields;
  std::string body;  // decoded
};

// The complete answers at the front of `bytes`; `closed` says whether the host has ended the
// connection, which ends a body without framing.
std::vector<Answer> parse_answers(std::string_view bytes, bool closed);

// ---- The host process ----

// What `client` has been answered so far.
std::vector<Answer> answers_of(const RawClient& client);
// A plain request from another client on a connection of its own to `up`'s `path` through the
// proxy at `proxy_port` is answered 200 "ok".
void expect_another_client_served(std::uint16_t proxy_port, const std::string& up,
                                  const std::string& path);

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

// The ERROR lines of `log`, each from its level on (without its time stamp).
std::vector<std::string> error_lines(const std::string& log);

// GetCertificate answered by signing the CSR with `ca` for 30 days; none for other calls.
std::optional<controlplane::Answer> certificate_from(const TestCa& ca,
                                                     const controlplane::RecordedCall& call);
// GetCredentials answered with the value in `values` of every name asked for, in order (null for
// a name it does not hold), cached for an hour; none for other calls.
std::optional<controlplane::Answer> credentials_from(
    const std::map<std::string, std::string>& values, const controlplane::RecordedCall& call);

// Every event of every report the control plane received, in order.
std::vector<nlohmann::json> reported_events(const controlplane::FakeControlPlane& control_plane);
// The string at `pointer` in `event`; empty when there is none.
std::string text_at(const nlohmann::json& event, const std::string& pointer);
// The events of the connections on which a request named `path`, in order.
std::vector<nlohmann::json> connection_events(const std::vector<nlohmann::json>& events,
                                              const std::string& path);

}  // namespace kestro::testing::proxy_host
