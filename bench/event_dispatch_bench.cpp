// The event dispatch task emptying a backlog into the in-process bench control plane: events are
// built and queued as the engine does (ContextSetter and EventSender over a request
// with a directive and seven headers), then the real dispatch task sends them over gRPC through
// the production control-plane client, in batches of 50 with up to 32 reports in flight, until a
// stop command finds the queue empty. The time of one iteration is that drain alone; building and
// queueing the events is outside it. A second case drains texts of a few bytes, for the part of
// a report's round trip that does not grow with its size. The engine's bench pins the host to one
// core; run this under `taskset -c N` for the figure that compares with it. Counters:
//   events_per_s     events sent per second of drain;
//   cpu_us_per_event CPU time of the whole process (dispatch task, client connection, control
//                    plane) per event sent, the cost that counts when all share one core;
//   reports          ReportEvents calls the control plane received per iteration;
//   events_reported  events those reports carried per iteration (equal to the backlog);
//   allocations_per_event (event_build/queue) heap allocations of building and queueing one
//                    request event, as a record written afterwards (written:0) or written once
//                    (written:1).
// The rows event_dispatch/distant send the same engine-built events to a control plane a round
// trip away: the client's connection goes through an in-process relay that holds each chunk of
// bytes rtt_ms/2 in each direction (no bandwidth limit) before passing it on, with at most
// `in_flight` reports out. Their events_per_s is what a control plane that far away can be sent.
// Run: build/kestro/testing/proxy_host/event_dispatch_bench [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "kestro/controlplane/control_plane_client.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/proxy/event_sending/event_dispatch.hpp"
#include "kestro/proxy/event_sending/event_queue.hpp"
#include "kestro/proxy/protocols/http/filters/context_setter.hpp"
#include "kestro/proxy/protocols/http/filters/event_sender.hpp"
#include "kestro/proxy/protocols/http/filters/events_builder.hpp"
#include "kestro/proxy/protocols/shared/event_ready_texts.hpp"
#include "kestro/testing/proxy/event_records.hpp"
#include "kestro/testing/proxy_host/bench_control_plane.hpp"
#include "kestro/testing/proxy_host/control_plane_link.hpp"

namespace {

namespace asio = boost::asio;
namespace es = kestro::proxy::event_sending;
namespace http = kestro::proxy::protocols::http;
namespace shared = kestro::proxy::protocols::shared;
using kestro::testing::proxy_host::BenchControlPlane;

// Every allocation of the process, for the allocations one event costs.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

kestro::core::Runtime* g_runtime = nullptr;
// With EVENT_BENCH_PERF_CONTROL naming the control FIFO of `perf record -D -1 --control
// fifo:...`, the profile covers the drains alone, not the building of the backlog.
std::FILE* g_perf_control = nullptr;

void perf_control(const char* command) {
  if (g_perf_control == nullptr) return;
  std::fputs(command, g_perf_control);
  std::fflush(g_perf_control);
}
BenchControlPlane* g_plane = nullptr;
std::shared_ptr<kestro::controlplane::ControlPlaneClient> g_client;

// A TCP relay on 127.0.0.1 that passes each chunk of bytes on `one_way` after it arrived, in each
// direction, on a thread of its own: a peer that far away, with no bandwidth limit.
class DelayRelay {
 public:
  DelayRelay(asio::ip::tcp::endpoint upstream, std::chrono::milliseconds one_way)
      : upstream_(upstream),
        one_way_(one_way),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DelayRelay() {
    io_.stop();
    thread_.join();
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  using Clock = std::chrono::steady_clock;
  // The bytes in flight one way: each chunk with the time it is due at the other end.
  using Line =
      asio::experimental::channel<void(boost::system::error_code, std::string, Clock::time_point)>;

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto server = std::make_shared<asio::ip::tcp::socket>(io_);
      auto [connect_ec] =
          co_await server->async_connect(upstream_, asio::as_tuple(asio::use_awaitable));
      if (connect_ec) continue;
      auto near = std::make_shared<asio::ip::tcp::socket>(std::move(client));
      near->set_option(asio::ip::tcp::no_delay(true));
      server->set_option(asio::ip::tcp::no_delay(true));
      relay(near, server);
      relay(server, near);
    }
  }

  void relay(std::shared_ptr<asio::ip::tcp::socket> from,
             std::shared_ptr<asio::ip::tcp::socket> to) {
    auto line = std::make_shared<Line>(io_, 1 << 20);
    asio::co_spawn(io_, read_side(from, line), asio::detached);
    asio::co_spawn(io_, write_side(to, line), asio::detached);
  }

  asio::awaitable<void> read_side(std::shared_ptr<asio::ip::tcp::socket> from,
                                  std::shared_ptr<Line> line) {
    std::string buffer(1 << 16, '\0');
    for (;;) {
      auto [ec, n] =
          co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [send_ec] =
          co_await line->async_send(boost::system::error_code{}, buffer.substr(0, n),
                                    Clock::now() + one_way_, asio::as_tuple(asio::use_awaitable));
      if (send_ec) break;
    }
    line->close();
  }

  asio::awaitable<void> write_side(std::shared_ptr<asio::ip::tcp::socket> to,
                                   std::shared_ptr<Line> line) {
    asio::steady_timer timer(io_);
    for (;;) {
      auto [ec, bytes, due] = co_await line->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      timer.expires_at(due);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto [write_ec, n] =
          co_await asio::async_write(*to, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      if (write_ec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  asio::ip::tcp::endpoint upstream_;
  std::chrono::milliseconds one_way_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The control plane the process-wide connection reaches: the bench one directly, or through a
// relay `rtt_ms` away (one relay per distance, kept for the run).
std::map<int, std::unique_ptr<DelayRelay>> g_relays;

void reach_control_plane(int rtt_ms) {
  static int current = 0;
  auto& relays = g_relays;
  if (rtt_ms == current) return;
  std::string address = g_plane->address();
  if (rtt_ms > 0) {
    auto& relay = relays[rtt_ms];
    if (!relay) {
      relay = std::make_unique<DelayRelay>(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                  static_cast<std::uint16_t>(g_plane->port())),
          std::chrono::milliseconds(rtt_ms / 2));
    }
    address = relay->address();
  }
  g_runtime->block_on(kestro::testing::proxy_host::register_control_plane(
      kestro::testing::proxy_host::open_plain_control_plane_channel(g_runtime->executor(), address),
      kestro::testing::proxy_host::given_access_token(
          std::string(kestro::testing::proxy_host::kBenchAccessToken))));
  current = rtt_ms;
}

kestro::directive::AgentProxyDirective bench_directive() {
  kestro::directive::AgentProxyDirective d;
  d.version = "1";
  d.id = "policy-7f3c2a91";
  d.resource_set_id = "rs-payments";
  d.client_workload = kestro::directive::ClientWorkload{"cw-4711", "billing-service", false};
  d.server_workload.id = "sw-0815";
  d.server_workload.name = "payments-api";
  return d;
}

// A request as ContextSetter leaves its context: a directive, seven headers, and its
// connection's event texts (`ready`), which the serving lends it.
shared::BaseContext bench_context(http::WorkloadMessage& message, shared::EventReadyTexts& ready) {
  shared::BaseContext context;
  context.event_ready_texts = &ready;
  context.connection_id = "5f0c3a52-8d1e-4b7a-9c2d-3e4f5a6b7c8d";
  context.client_socket_addr =
      asio::ip::tcp::endpoint(asio::ip::make_address("10.20.30.40"), 50000);
  context.proxy_port = 8000;
  context.application_protocol = shared::ApplicationProtocol::HTTP;
  context.server_workload_host = "payments.internal.example.com";
  context.set_directive(bench_directive());
  message.request.emplace();
  auto& head = message.request->head;
  head.method(boost::beast::http::verb::post);
  head.target("http://payments.internal.example.com/v2/charges?idempotency=7");
  head.version(11);
  head.insert("Host", "payments.internal.example.com");
  head.insert("User-Agent", "bench-client/1.0");
  head.insert("Accept", "application/json");
  head.insert("Content-Type", "application/json");
  head.insert("Content-Length", "128");
  head.insert("Authorization", "Bearer client-token");
  head.insert("X-Request-Id", "8d1e4b7a-9c2d-3e4f");
  return context;
}

// The request event as the record (event_context_client_addr, then its writer) and queued as a
// plain text: the path events took before they were written once.
asio::awaitable<std::uint64_t> record_and_queue(const shared::BaseContext& context,
                                                es::EventQueue& queue) {
  const auto before = g_allocations.load(std::memory_order_relaxed);
  auto event = http::filters::testing::build_request_event(context);
  co_await queue.queue_event(kestro::controlplane::event_compact_text(*event));
  co_return g_allocations.load(std::memory_order_relaxed) - before;
}

// The request event written once, straight into the queue, as EventSender writes it.
asio::awaitable<std::uint64_t> write_and_queue(const shared::BaseContext& context,
                                               es::EventQueue& queue) {
  const auto before = g_allocations.load(std::memory_order_relaxed);
  queue.write_events_now(
      [&](kestro::controlplane::QueuedEvents& events) {
        return http::filters::write_request_event_to(events, context, {}).has_value();
      },
      [](std::size_t) {});
  co_return g_allocations.load(std::memory_order_relaxed) - before;
}

// Allocations of building and queueing one request event, on its own (the time includes handing
// each event to the runtime and waiting for it).
void BM_BuildAndQueue(benchmark::State& state) {
  const bool written = state.range(0) != 0;
  http::WorkloadMessage message;
  shared::EventReadyTexts ready;
  auto context = bench_context(message, ready);
  (void)http::filters::ContextSetter::shared_instance().process(context, message);
  auto queue = es::EventQueue(std::size_t{1} << 30);
  std::uint64_t events = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Drained in bulk outside the measurement, so the queue's own growth is not charged.
    if (events % 1000 == 0) (void)g_runtime->block_on(queue.take_batch(1000));
    state.ResumeTiming();
    allocations += g_runtime->block_on(written ? write_and_queue(context, queue)
                                               : record_and_queue(context, queue));
    ++events;
  }
  state.counters["allocations_per_event"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// One exchange's request event, built and queued by the engine's own filters.
asio::awaitable<void> queue_request_events(std::shared_ptr<es::EventQueue> queue,
                                           std::size_t count) {
  http::filters::ContextSetter setter;
  http::filters::EventSender sender(std::move(queue));
  const auto directive = bench_directive();
  shared::EventReadyTexts ready;
  for (std::size_t i = 0; i < count; ++i) {
    shared::BaseContext context;
    context.event_ready_texts = &ready;
    context.connection_id = "5f0c3a52-8d1e-4b7a-9c2d-3e4f5a6b7c8d";
    context.client_socket_addr =
        asio::ip::tcp::endpoint(asio::ip::make_address("10.20.30.40"), 50000);
    context.proxy_port = 8000;
    context.application_protocol = shared::ApplicationProtocol::HTTP;
    context.server_workload_host = "payments.internal.example.com";
    context.set_directive(directive);
    http::WorkloadMessage message;
    message.request.emplace();
    auto& head = message.request->head;
    head.method(boost::beast::http::verb::post);
    head.target("http://payments.internal.example.com/v2/charges?idempotency=7");
    head.version(11);
    head.insert("Host", "payments.internal.example.com");
    head.insert("User-Agent", "bench-client/1.0");
    head.insert("Accept", "application/json");
    head.insert("Content-Type", "application/json");
    head.insert("Content-Length", "128");
    head.insert("Authorization", "Bearer client-token");
    head.insert("X-Request-Id", "8d1e4b7a-9c2d-3e4f");
    // Neither step waits.
    (void)setter.process(context, message);
    (void)sender.process(context, message);
  }
  co_return;
}

asio::awaitable<void> send_stop(std::shared_ptr<es::FlushCommandChannel> channel) {
  co_await channel->async_send(boost::system::error_code{}, false, asio::use_awaitable);
}

asio::awaitable<bool> stop_confirmed(std::shared_ptr<es::FlushDoneChannel> channel) {
  auto [ec] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Texts of a few bytes, for the share of a report's round trip that does not grow with its size.
asio::awaitable<void> queue_small_texts(es::EventQueue queue, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) co_await queue.queue_event(R"({"n":1})");
}

// User and system time of every thread of the process: the dispatch task, the client's
// connection and the control plane's own threads, which in the engine's bench share its core.
std::chrono::nanoseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto time = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return time(usage.ru_utime) + time(usage.ru_stime);
}

void BM_DispatchBacklog(benchmark::State& state) {
  const auto backlog = static_cast<std::size_t>(state.range(0));
  const bool engine_events = state.range(1) != 0;
  // event_dispatch/distant: a round trip in ms and the reports out at most.
  const int rtt_ms = state.range(2) >= 0 ? static_cast<int>(state.range(2)) : 0;
  const auto in_flight =
      state.range(3) > 0 ? static_cast<std::size_t>(state.range(3)) : es::kMaxReportsInFlight;
  reach_control_plane(rtt_ms);
  std::size_t most_in_flight = 0;
  std::uint64_t failed = 0;
  std::uint64_t sent = 0;
  std::uint64_t reports = 0;
  std::chrono::nanoseconds cpu{0};
  for (auto _ : state) {
    state.PauseTiming();
    auto queue = es::EventQueue();
    if (engine_events) {
      g_runtime->block_on(queue_request_events(std::make_shared<es::EventQueue>(queue), backlog));
    } else {
      g_runtime->block_on(queue_small_texts(queue, backlog));
    }
    const auto before = g_plane->reported_events();
    auto strand = asio::make_strand(g_runtime->io_context());
    auto channels = es::make_event_dispatch_channels(strand);
    es::EventDispatchEnvironment environment;
    environment.pause_detected = [] { return false; };
    environment.max_reports_in_flight = in_flight;
    auto progress = std::make_shared<es::EventDispatchProgress>();
    environment.progress = progress;
    state.ResumeTiming();
    perf_control("enable\n");
    const auto cpu_before = process_cpu_time();

    auto done = asio::co_spawn(
        strand, es::event_dispatch_task(g_client, queue, channels, std::move(environment)),
        asio::use_future);
    // Taken at the task's first wait, which comes only once the backlog is sent.
    asio::co_spawn(strand, send_stop(channels.flush_commands), asio::use_future).get();
    const bool confirmed =
        asio::co_spawn(strand, stop_confirmed(channels.stop_done), asio::use_future).get();
    done.get();
    cpu += process_cpu_time() - cpu_before;
    perf_control("disable\n");

    state.PauseTiming();
    most_in_flight = std::max(most_in_flight, progress->most_reports_in_flight);
    failed += progress->reports_failed;
    const auto after = g_plane->reported_events();
    if (!confirmed || after.events - before.events != backlog) {
      state.SkipWithError("the control plane did not receive every event");
      break;
    }
    sent += after.events - before.events;
    reports += after.reports - before.reports;
    state.ResumeTiming();
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_event"] =
      sent == 0 ? 0.0 : static_cast<double>(cpu.count()) / 1e3 / static_cast<double>(sent);
  state.counters["reports"] =
      benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kAvgIterations);
  state.counters["events_reported"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kAvgIterations);
  state.counters["most_in_flight"] = static_cast<double>(most_in_flight);
  state.counters["failed_reports"] = static_cast<double>(failed);
}

}  // namespace

int main(int argc, char** argv) {
  // As the proxy host does: a report runs to tens of kilobytes, and the client and the in-process
  // control plane copy it several times. With glibc's starting thresholds each of those buffers,
  // once freed, grows a heap top that is handed back to the system and faulted in again for the
  // next report, which took twice the CPU of the rest of sending the events.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  benchmark::Initialize(&argc, argv);
  if (const char* fifo = std::getenv("EVENT_BENCH_PERF_CONTROL")) {
    g_perf_control = std::fopen(fifo, "w");
  }
  kestro::core::Runtime runtime;
  BenchControlPlane plane("bench-credential");
  if (plane.port() == 0) {
    std::fprintf(stderr, "event_dispatch_bench: the bench control plane could not listen\n");
    return 1;
  }
  runtime.block_on(kestro::testing::proxy_host::register_control_plane(
      kestro::testing::proxy_host::open_plain_control_plane_channel(runtime.executor(),
                                                                    plane.address()),
      kestro::testing::proxy_host::given_access_token(
          std::string(kestro::testing::proxy_host::kBenchAccessToken))));
  g_runtime = &runtime;
  g_plane = &plane;
  g_client = kestro::controlplane::make_grpc_control_plane_client();
  benchmark::RegisterBenchmark("event_build/queue", BM_BuildAndQueue)
      ->ArgName("written")
      ->Arg(0)
      ->Arg(1);
  benchmark::RegisterBenchmark("event_dispatch/backlog", BM_DispatchBacklog)
      ->ArgNames({"events", "engine_built", "rtt_ms", "in_flight"})
      ->Args({20000, 1, 0, 0})
      ->Args({20000, 0, 0, 0})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  // A control plane 50 ms away: the default bound of reports out (in_flight:0), twice it, and the
  // one report out of before (on a smaller backlog: it sends 1,000 events a second).
  benchmark::RegisterBenchmark("event_dispatch/distant", BM_DispatchBacklog)
      ->ArgNames({"events", "engine_built", "rtt_ms", "in_flight"})
      ->Args({100000, 1, 50, 0})
      ->Args({100000, 1, 50, 64})
      ->Args({5000, 1, 50, 1})
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_client.reset();
  g_relays.clear();
  return 0;
}
