// kestro_proxy_host: the start-up around the proxy engine, for tests, end-to-end runs, the demo
// and benchmarks. It accepts client connections on the given addresses and hands each to the
// engine; it connects the engine to a control plane (an outside one, such as the bench control
// plane's own program, or an in-process bench one); it installs the server-workload trust
// anchors, the proxy configuration from the environment and the logger. Nothing more: it is test
// support, never part of a product binary.
//
// Prints "listening on IP:PORT" once per listener when it is ready (and "metrics on IP:PORT" for
// --metrics). With a control plane, access events are queued (up to the `max_events` setting)
// and sent by the event dispatch task. SIGTERM, SIGINT or SIGHUP stops the accepting, closes the
// client connections and the tunnels they became (each writing the events it owes for its end)
// and has every queued event sent, within the stop's grace period (--stop-grace, 30 s by default,
// from the signal to the exit); it ends with the line "N queued events sent, M could
// not be sent; exiting" (N sent during the stop; M every event that never reached the control
// plane: dropped at the queue's bounds since the start, or queued or in flight and given up when
// the grace period ran out or the control plane was down) and status 0, or status 3 when M is not
// 0. A start that fails ends it with status 1, a bad command line with status 2.

#include <malloc.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestro/controlplane/control_plane_client.hpp"
#include "kestro/controlplane/pause_detection.hpp"
#include "kestro/controlplane/proxy_metrics.hpp"
#include "kestro/core/environment.hpp"
#include "kestro/core/log.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/net/tls.hpp"
#include "kestro/proxy/event_sending/event_dispatch.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/lib.hpp"
#include "kestro/proxy/protocols/http/serving.hpp"
#include "kestro/proxy/protocols/http/trust_anchors.hpp"
#include "kestro/proxy/tls_decryption/key_pairs.hpp"
#include "kestro/testing/proxy_host/bench_control_plane.hpp"
#include "kestro/testing/proxy_host/control_plane_link.hpp"
#include "kestro/testing/proxy_host/listen_address.hpp"
#include "kestro/testing/proxy_host/listener.hpp"
#include "kestro/testing/proxy_host/metrics_endpoint.hpp"
#include "kestro/types/config.hpp"
#include "kestro/types/config_effective.hpp"

namespace {

namespace asio = boost::asio;
namespace http = kestro::proxy::protocols::http;
using kestro::testing::proxy_host::BenchControlPlane;
using kestro::testing::proxy_host::Listener;

constexpr std::string_view kProgram = "kestro_proxy_host";
constexpr std::string_view kTarget = "kestro_proxy_host";
constexpr int kUsageError = 2;
constexpr int kStartFailure = 1;
// The stop gave up events that had not reached the control plane.
constexpr int kEventsAbandoned = 3;
// How long a stop may take by default, from the signal to the exit: Kubernetes' default grace
// period, after which the process would be killed with whatever it had not sent.
constexpr unsigned kDefaultStopGraceSeconds = 30;
// Of the grace period, kept back from the dispatch task's share for the exit itself.
constexpr std::chrono::milliseconds kExitMargin{500};
constexpr std::chrono::seconds kMemoryReleasePeriod{60};
constexpr int kTrimThreshold = 64 * 1024 * 1024;
constexpr int kMmapThreshold = 4 * 1024 * 1024;
// How long the stop waits for the connections it closed to end.
constexpr std::chrono::milliseconds kConnectionCloseWait{5000};

int fail(int status, const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n";
  return status;
}

// The proxy configuration exactly as the agent proxy reads it from its environment. The
// controller URL is the one setting the agent cannot do without; the host never calls it, so
// while the environment does not name one, the built-in configuration's URL stands in.
kestro::core::Result<kestro::types::AgentProxyExternalArgs, std::string>
proxy_config_from_environment() {
  using Out = kestro::core::Result<kestro::types::AgentProxyExternalArgs, std::string>;
  const auto command = kestro::types::proxy_command();
  std::vector<std::string> entries = kestro::core::process_environment().entries();
  if (const auto* controller = command.find_option("agent_controller_url");
      controller != nullptr && !kestro::core::process_environment().get(controller->env)) {
    entries.push_back(
        controller->env + "=" +
        kestro::types::default_agent_proxy_args(std::nullopt).agent_controller_url.href());
  }
  const kestro::core::FixedEnvironment environment(std::move(entries));
  const std::vector<std::string> argv = {std::string(kProgram)};
  auto parsed = command.parse(argv, environment);
  if (!parsed) return Out(kestro::core::unexpected(parsed.error().message));
  auto args = kestro::types::proxy_args_from_parse_result(*parsed);
  if (!args) return Out(kestro::core::unexpected(args.error().message));
  return Out(std::move(*args));
}

void install_stderr_logger(kestro::core::log::LevelFilter level) {
  kestro::core::log::TargetFilter filter;
  filter.add({"", level});
  const auto max_level = filter.max_level();
  kestro::core::log::install_logger(std::make_unique<kestro::core::log::StderrLogger>(filter),
                                    max_level);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

asio::awaitable<int> next_stop_signal(asio::signal_set& signals) {
  auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec ? 0 : number;
}

// What the dispatch task has done, with what is still queued, read on its strand.
struct DispatchTally {
  kestro::proxy::event_sending::EventDispatchProgress progress;
  std::size_t queued = 0;
};

DispatchTally tally(
    const asio::strand<asio::io_context::executor_type>& strand,
    const std::shared_ptr<kestro::proxy::event_sending::EventDispatchProgress>& progress) {
  return asio::post(strand, asio::use_future([&progress] {
                      DispatchTally out;
                      out.progress = *progress;
                      out.queued = kestro::proxy::event_sending::global_event_queue().size_now();
                      return out;
                    }))
      .get();
}

std::chrono::steady_clock::duration left_until(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  return deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Under steady load the allocator would hand the top of each worker's heap back after every
  // burst of frees and fault it in again on the next request, a page fault or two per request.
  // The heap keeps what it took; the periodic release below returns what a burst left behind.
  // Larger blocks (bodies held whole) still come from mmap.
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
  CLI::App app(
      "Accepts client connections and serves each with the proxy engine (test support only)",
      std::string(kProgram));
  std::vector<std::string> listen_texts;
  std::string control_plane_url;
  std::string access_token;
  std::string server_roots_path;
  std::string control_plane_roots_path;
  std::string bench_token;
  std::string metrics_text;
  unsigned stop_grace_seconds = kDefaultStopGraceSeconds;
  unsigned worker_count = 0;
  std::size_t key_pair_cache_entries = kestro::proxy::tls_decryption::kKeyPairCacheMaxEntries;
  app.add_option("--listen", listen_texts,
                 "IP:PORT to accept client connections on ([IPv6]:PORT; port 0 picks one); "
                 "repeatable")
      ->required()
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* control_plane = app.add_option("--control-plane", control_plane_url,
                                       "https URL of the control plane's agent service");
  auto* token = app.add_option("--access-token", access_token,
                               "Bearer token for the control plane, as a registered agent's");
  auto* control_plane_roots =
      app.add_option("--control-plane-roots", control_plane_roots_path,
                     "PEM file of CA certificates to trust for the control plane, besides the "
                     "system's root certificates");
  app.add_option("--server-roots", server_roots_path,
                 "PEM file of the trust anchors for server-workload TLS (default: "
                 "the system's root certificates)");
  auto* bench = app.add_option("--bench", bench_token,
                               "Run an in-process control plane that lets every request through "
                               "with this value as the injected bearer token");
  app.add_option("--metrics", metrics_text,
                 "IP:PORT to answer GET /metrics on with the proxy's metric families");
  app.add_option("--stop-grace", stop_grace_seconds,
                 "Seconds a stop (SIGTERM, SIGINT, SIGHUP) may take from the signal to the exit: "
                 "closing the client connections and tunnels and sending the queued events; what "
                 "is not sent by then is given up, counted, and the exit status is 3")
      ->default_val(kDefaultStopGraceSeconds)
      ->check(CLI::Range(0U, 86400U));
  app.add_option("--workers", worker_count,
                 "Workers serving the client connections (default: one per CPU the process may "
                 "use); with more workers than CPUs, they share the CPUs in turn")
      ->check(CLI::Range(1U, 1024U));
  app.add_option("--key-pair-cache-entries", key_pair_cache_entries,
                 "Decrypted tunnels' key pairs (one per host) the engine keeps at most; a small "
                 "bound lets a test reach it with few tunnels")
      ->default_val(kestro::proxy::tls_decryption::kKeyPairCacheMaxEntries)
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000'000}));
  control_plane->needs(token);
  token->needs(control_plane);
  control_plane_roots->needs(control_plane);
  bench->excludes(control_plane);
  bench->excludes(token);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kUsageError;
  }

  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& text : listen_texts) {
    auto endpoint = kestro::testing::proxy_host::parse_listen_address(text);
    if (!endpoint) {
      return fail(kUsageError, "--listen " + text +
                                   ": an IPv4 address or an [IPv6] address in "
                                   "brackets, a colon and a port are needed");
    }
    endpoints.push_back(*endpoint);
  }

  std::optional<asio::ip::tcp::endpoint> metrics_endpoint;
  if (!metrics_text.empty()) {
    metrics_endpoint = kestro::testing::proxy_host::parse_listen_address(metrics_text);
    if (!metrics_endpoint) {
      return fail(kUsageError, "--metrics " + metrics_text +
                                   ": an IPv4 address or an [IPv6] address in "
                                   "brackets, a colon and a port are needed");
    }
  }

  auto config = proxy_config_from_environment();
  if (!config) return fail(kUsageError, "proxy configuration: " + config.error());
  install_stderr_logger(kestro::types::resolve_log_level(*config));
  // Again, now that its warnings about deprecated settings have somewhere to go.
  (void)kestro::types::resolve_log_level(*config);
  kestro::proxy::event_sending::set_event_queue_limit(config->max_events);
  // Before the first tunnel makes the cache.
  (void)kestro::proxy::tls_decryption::set_key_pair_cache_bounds(
      {key_pair_cache_entries, kestro::proxy::tls_decryption::kKeyPairCacheMaxBytes});
  kestro::types::install_agent_proxy_args(std::move(*config));

  std::string anchors_pem;
  if (!server_roots_path.empty()) {
    auto text = read_file(server_roots_path);
    if (!text) return fail(kUsageError, "cannot read --server-roots " + server_roots_path);
    anchors_pem = std::move(*text);
  } else {
    auto system = kestro::net::system_root_pems();
    if (!system) {
      return fail(kStartFailure, "system root certificates: " + system.error().failure_line());
    }
    anchors_pem = std::move(*system);
  }
  auto anchors = http::ServerTrustAnchors::from_pem(anchors_pem);
  if (!anchors) {
    return fail(server_roots_path.empty() ? kStartFailure : kUsageError,
                "server trust anchors: " + anchors.error().failure_line());
  }

  // Declared before the runtime, so that they outlive every task it still holds at the end.
  http::ConnectionServices services;
  services.application_protocol = kestro::proxy::protocols::shared::ApplicationProtocol::HTTP;
  std::unique_ptr<BenchControlPlane> bench_control_plane;

  kestro::core::Runtime runtime;
  // Installed before any "listening on" line, so that a stop signal is never fatal. The host reads
  // its configuration once and has nothing to reload: a hangup (its terminal or session gone, or a
  // supervisor's stop) takes the same counted stop, rather than the default end that would drop
  // the queued events without a word.
  asio::signal_set signals(runtime.io_context(), SIGTERM, SIGINT, SIGHUP);

  runtime.block_on(http::install_server_trust_anchors(std::move(*anchors)));

  if (bench->count() > 0) {
    bench_control_plane = std::make_unique<BenchControlPlane>(bench_token);
    if (bench_control_plane->port() == 0) {
      return fail(kStartFailure, "the bench control plane could not listen on 127.0.0.1");
    }
    runtime.block_on(kestro::testing::proxy_host::register_control_plane(
        kestro::testing::proxy_host::open_plain_control_plane_channel(
            runtime.executor(), bench_control_plane->address()),
        kestro::testing::proxy_host::given_access_token(
            std::string(kestro::testing::proxy_host::kBenchAccessToken))));
    services.control_plane_client = kestro::controlplane::make_grpc_control_plane_client();
    KESTRO_INFO(kTarget, "bench control plane at {}", bench_control_plane->address());
  } else if (!control_plane_url.empty()) {
    std::string control_plane_roots_pem;
    if (!control_plane_roots_path.empty()) {
      auto text = read_file(control_plane_roots_path);
      if (!text) {
        return fail(kUsageError, "cannot read --control-plane-roots " + control_plane_roots_path);
      }
      control_plane_roots_pem = std::move(*text);
    }
    auto channel = kestro::testing::proxy_host::open_control_plane_channel(
        runtime.executor(), control_plane_url, std::move(control_plane_roots_pem));
    if (!channel) return fail(kUsageError, channel.error().failure_line());
    runtime.block_on(kestro::testing::proxy_host::register_control_plane(
        std::move(*channel), kestro::testing::proxy_host::given_access_token(access_token)));
    services.control_plane_client = kestro::controlplane::make_grpc_control_plane_client();
  }

  // As the agent proxy does at start-up: the dispatch task's pause wait and the unregistered-agent
  // delay rely on its ticks (without them, every cycle after 65 s of uptime counts as a pause).
  kestro::controlplane::spawn_pause_detection(runtime.executor());
  // A host that served a burst (many connections, a long event backlog) returns to its size.
  kestro::core::spawn_periodic_memory_release(kMemoryReleasePeriod);

  // Events are sent only where there is a control plane to take them.
  std::optional<kestro::proxy::event_sending::EventDispatchChannels> dispatch_channels;
  std::future<void> dispatch_stopped;
  std::optional<asio::strand<asio::io_context::executor_type>> dispatch_strand;
  const auto dispatch_progress =
      std::make_shared<kestro::proxy::event_sending::EventDispatchProgress>();
  // The dispatch task's share of the stop's grace period, set on its strand before the stop
  // command is given (the task asks for it when it takes the command).
  auto dispatch_grace = std::make_shared<std::chrono::nanoseconds>(std::chrono::seconds(0));
  if (services.control_plane_client) {
    // One strand for the task and its channels: a channel is not safe to touch from two threads.
    dispatch_strand = asio::make_strand(runtime.io_context());
    const asio::any_io_executor executor = *dispatch_strand;
    dispatch_channels = kestro::proxy::event_sending::make_event_dispatch_channels(executor);
    kestro::proxy::event_sending::EventDispatchEnvironment environment;
    environment.progress = dispatch_progress;
    environment.stop_grace = [dispatch_grace] { return *dispatch_grace; };
    dispatch_stopped = kestro::proxy::event_sending::start_event_dispatch(
        services.control_plane_client, dispatch_channels->flush_commands,
        dispatch_channels->stop_done, dispatch_channels->flush_done, executor,
        std::move(environment));
  }

  std::unique_ptr<kestro::testing::proxy_host::MetricsEndpoint> metrics;
  if (metrics_endpoint) {
    auto bound = kestro::testing::proxy_host::MetricsEndpoint::bind(
        runtime.io_context(), *metrics_endpoint, kestro::controlplane::ProxyMetrics::shared());
    if (!bound) return fail(kStartFailure, bound.error().failure_line());
    metrics = std::move(*bound);
  }

  // The client connections are served on workers of their own, one per CPU: the runtime keeps
  // the control plane's channel, the event dispatch, the metrics and the signals.
  kestro::core::PerCpuWorkers workers(worker_count);
  std::vector<asio::io_context*> worker_contexts;
  for (std::size_t i = 0; i < workers.size(); ++i)
    worker_contexts.push_back(&workers.io_context(i));
  std::vector<std::unique_ptr<Listener>> listeners;
  for (const auto& endpoint : endpoints) {
    auto listener = Listener::bind(worker_contexts, endpoint);
    if (!listener) return fail(kStartFailure, listener.error().failure_line());
    listeners.push_back(std::move(*listener));
  }
  // The connection-to-self check compares against the first listener's real port, and against
  // every listener's bound address: one bound to 0.0.0.0 or :: is reached through each of the
  // host's interface addresses.
  kestro::proxy::set_listener_ports(listeners.front()->local_endpoint().port());
  kestro::proxy::ListenerAddresses bound;
  for (const auto& listener : listeners) bound.push_back(listener->local_endpoint());
  kestro::proxy::set_listener_addresses(std::move(bound));

  if (metrics) {
    metrics->start();
    std::cout << "metrics on "
              << kestro::testing::proxy_host::listen_address_text(metrics->local_endpoint())
              << std::endl;
  }
  for (const auto& listener : listeners) {
    listener->start(services);
    std::cout << "listening on "
              << kestro::testing::proxy_host::listen_address_text(listener->local_endpoint())
              << std::endl;
  }

  const int signal_number = runtime.block_on(next_stop_signal(signals));
  // Everything below, to the exit, happens within the grace period.
  const auto stop_deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(stop_grace_seconds);
  KESTRO_INFO(kTarget, "signal {} received; no longer accepting connections", signal_number);
  for (const auto& listener : listeners) listener->stop();
  // A connection or tunnel left open would go on serving, and queuing events, after the last
  // events were sent: every connection, and every tunnel one became, ends before the stop command,
  // having queued the events it owes for its end (a passthrough tunnel's "tcp.close").
  const auto close_wait = std::min<std::chrono::milliseconds>(
      kConnectionCloseWait,
      std::chrono::duration_cast<std::chrono::milliseconds>(left_until(stop_deadline)));
  for (const auto& listener : listeners) {
    if (!listener->close_connections(close_wait)) {
      KESTRO_WARN(kTarget, "connections still open {} ms after they were told to close",
                  close_wait.count());
    }
  }
  int status = 0;
  if (dispatch_channels) {
    namespace es = kestro::proxy::event_sending;
    // No connection is left to queue more: what is queued or in flight now is what the stop has
    // to send.
    const auto before = tally(*dispatch_strand, dispatch_progress);
    const auto task_deadline = stop_deadline - kExitMargin;
    // Stop: the task sends what is queued, confirms and ends; what it has not sent when its share
    // of the grace period runs out, it gives up and counts. The command is taken whatever the
    // task is doing.
    const bool given =
        asio::post(*dispatch_strand, asio::use_future([&channels = *dispatch_channels,
                                                       &dispatch_grace, task_deadline] {
          *dispatch_grace = left_until(task_deadline);
          return channels.flush_commands->try_send(boost::system::error_code(), false);
        })).get();
    bool confirmed = false;
    if (!given) {
      KESTRO_ERROR(kTarget, "the stop command could not be given to the event dispatch task");
    } else if (dispatch_stopped.wait_for(left_until(stop_deadline)) != std::future_status::ready) {
      KESTRO_ERROR(kTarget, "the event dispatch task did not confirm its stop within {} s",
                   stop_grace_seconds);
    } else {
      confirmed = true;
    }
    const auto after = tally(*dispatch_strand, dispatch_progress);
    const std::uint64_t sent = after.progress.events_sent - before.progress.events_sent;
    // Every event that did not reach the control plane: those the queue's bounds dropped since
    // the start, those still queued, and those in reports given up (by the task when it ended;
    // otherwise whatever is still out).
    const std::size_t given_up = confirmed && after.progress.abandoned
                                     ? after.progress.abandoned_in_flight
                                     : after.progress.events_in_flight;
    const std::uint64_t abandoned = es::global_event_queue().dropped() + after.queued + given_up;
    // The drops of the queue's last window, which no later drop will write now.
    (void)es::global_event_queue().log_unreported_drops();
    if (abandoned > 0) {
      KESTRO_ERROR(kTarget, "{} queued events sent, {} could not be sent; exiting", sent,
                   abandoned);
      status = kEventsAbandoned;
    } else {
      KESTRO_INFO(kTarget, "{} queued events sent, 0 could not be sent; exiting", sent);
    }
  }
  if (bench_control_plane) {
    const auto reported = bench_control_plane->reported_events();
    KESTRO_INFO(kTarget, "bench control plane received {} events in {} reports", reported.events,
                reported.reports);
  }
  if (metrics) metrics->stop();
  return status;
}
