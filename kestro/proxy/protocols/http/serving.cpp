#include "kestro/proxy/protocols/http/serving.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "kestro/core/encoding.hpp"
#include "kestro/core/log.hpp"
#include "kestro/core/slab.hpp"
#include "kestro/proxy/protocols/http/log_target.hpp"
#include "kestro/proxy/protocols/http/request_reading.hpp"
#include "kestro/proxy/protocols/http/served_connection.hpp"
#include "kestro/proxy/protocols/http/worker_pools.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy::protocols::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using detail::Connection;
using detail::IdleEntry;
using detail::IdleQueue;
using detail::RequestReader;
using detail::warn_failed;
using shared::ProxyStream;

namespace {

constexpr std::string_view kTarget = kServingLogTarget;

bool is_quiet_end(const boost::system::error_code& ec) {
  return ec == beast_http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}

}  // namespace

namespace detail {

void warn_failed(const Connection& connection, std::string_view text) {
  if (connection.idle_closed || connection.client_gone) return;
  KESTRO_WARN(kTarget, "HTTP/1.1 serve connection failed: {}", text);
}

}  // namespace detail

namespace {

// A served connection between its requests is this record, its socket's wait for readability (a
// plain handler, no coroutine frame) and its place in its set's idle queue: no read buffer, no
// request state, no timer. Its requests run in a task of its own, started when a request's bytes
// arrive, which serves requests back to back while the next one's bytes are already there and ends
// when the connection would wait: an idle keep-alive connection holds no frame. Only touched on
// `executor` (its set's), which orders everything the connection does.
struct ServedConnectionState final : shared::ClientWatch,
                                     IdleEntry,
                                     std::enable_shared_from_this<ServedConnectionState> {
  ServedConnectionState(ProxyStream stream, ConnectionValues values,
                        std::shared_ptr<ServedConnections> connections);
  ~ServedConnectionState();

  // The watch on the client while its request waits on the server workload: one look at the
  // socket's first unread byte, which leaves it where it is (see ProxyStream::
  // async_peek_transport), waiting while there is nothing to read. No thread, no timer.
  void watch() override;
  void unwatch() override;

  // Its set, kept until the connection has ended.
  std::shared_ptr<ServedConnections> set;
  Connection connection;
  std::unique_ptr<RequestReader> reader;
  // Ends the request in progress, and with it the connection's task, for a close from outside.
  asio::cancellation_signal request_end;
  // The client watch in progress: its look at the socket ends with `watch_end`, and a look that
  // completes after its watch ended (a later generation) counts for nothing.
  std::uint64_t watch_generation = 0;
  asio::cancellation_signal watch_end;
  bool watching = false;
  // The stream's executor is the set's: a completion on the stream's runs where the connection's
  // work runs, and the connection's waits and tasks need no type-erased executor.
  bool stream_on_executor = false;
  char peeked = 0;
  bool in_request = false;
  // Told to close from outside: the end is quiet.
  bool closing = false;
  bool ended = false;
  // The watch found bytes of the client's next request waiting on the socket: the readiness that
  // told of them has been taken, so the next request starts without waiting for another.
  bool input_waiting = false;
  // The task ended because the connection waits for its next request, not because it ended.
  bool awaits_next = false;
};

}  // namespace

namespace detail {

// The connections of a set with one idle time-out, oldest last activity first: every append is at
// the clock's now, so the front is always the first to reach the time-out, and one alarm, set for
// it, is all the queue needs.
struct IdleQueue {
  IdleQueue(ServedConnections::Impl& set, std::uint64_t seconds)
      : set(set), seconds(seconds), timeout(core::representable_timeout(seconds)) {}
  ServedConnections::Impl& set;
  std::uint64_t seconds;
  // None: too long to count to; its connections are never closed for inactivity.
  std::optional<std::chrono::steady_clock::duration> timeout;
  IdleEntry* front = nullptr;
  IdleEntry* back = nullptr;
  // For the front's deadline (or an earlier front's: it then finds nothing due and is set again).
  std::unique_ptr<core::Clock::Alarm> alarm;

  void append(IdleEntry& entry) {
    entry.queue = this;
    entry.prev = back;
    entry.next = nullptr;
    (back ? back->next : front) = &entry;
    back = &entry;
  }
  void remove(IdleEntry& entry) {
    (entry.prev ? entry.prev->next : front) = entry.next;
    (entry.next ? entry.next->prev : back) = entry.prev;
    entry.queue = nullptr;
    entry.prev = entry.next = nullptr;
  }
};

}  // namespace detail

struct ServedConnections::Impl {
  Impl(asio::any_io_executor executor, std::shared_ptr<core::Clock> clock)
      : executor(std::move(executor)), clock(std::move(clock)) {}
  asio::any_io_executor executor;
  std::shared_ptr<core::Clock> clock;
  // Where the records of a set that serves many connections live (a worker's, made with its
  // first connection): thousands of them gone leave no heap page held. A set of one connection
  // has none: its record is an ordinary heap block, not a page of its own; and it ends when its
  // connection does, so the tunnel that the connection may become is not its member either.
  bool own_pages = true;
  // The tunnels that its connections became, each counted until it ends.
  std::list<shared::TunnelStop*> tunnels;
  std::shared_ptr<core::Slab> records;
  // One per time-out that its connections started with; usually one.
  std::vector<std::unique_ptr<IdleQueue>> queues;
  std::size_t count = 0;
  std::vector<std::function<void()>> when_empty;

  IdleQueue& queue_for(std::uint64_t seconds) {
    for (auto& queue : queues) {
      if (queue->seconds == seconds) return *queue;
    }
    return *queues.emplace_back(std::make_unique<IdleQueue>(*this, seconds));
  }
};

namespace {

void arm_idle_alarm(IdleQueue& queue);

ServedConnectionState::ServedConnectionState(ProxyStream stream, ConnectionValues values,
                                             std::shared_ptr<ServedConnections> connections)
    : set(std::move(connections)), connection(std::move(stream), std::move(values)) {
  const auto* worker = set->impl().executor.target<shared::WorkerExecutor>();
  stream_on_executor = worker != nullptr && *worker == connection.stream.get_executor();
  ++set->impl().count;
}

// A connection that ends without finish() (its executor went away with its waits) leaves its set
// all the same.
ServedConnectionState::~ServedConnectionState() {
  if (queue) queue->remove(*this);
  if (!ended) --set->impl().count;
}

}  // namespace

namespace detail {

void idle_touch(IdleEntry& entry) {
  auto* queue = entry.queue;
  if (!queue || queue->back == &entry) return;
  queue->remove(entry);
  queue->append(entry);
}

}  // namespace detail

namespace {

// The client found gone while its request waited: the request is abandoned as a closed
// connection abandons it, and the client's descriptor is let go at once.
void client_gone(ServedConnectionState& state, const boost::system::error_code& ec) {
  auto& connection = state.connection;
  KESTRO_DEBUG(kTarget,
               "The client workload left while its request waited for the server workload ({}); "
               "the request is abandoned.",
               ec == asio::error::eof ? std::string("end of stream") : ec.message());
  connection.client_gone = true;
  connection.stream.close();
  if (state.in_request) state.request_end.emit(asio::cancellation_type::terminal);
}

void ServedConnectionState::watch() {
  if (watching || ended || closing || connection.idle_closed || !connection.stream.is_open()) {
    return;
  }
  // Bytes in hand above the socket (decrypted and not read yet) say the client is there.
  if (connection.stream.has_buffered_input()) return;
  watching = true;
  const auto generation = ++watch_generation;
  // The look holds the state, its byte and its signal until it completes, which the end of the
  // watch brings about at the latest.
  auto looked = [state = shared_from_this(), generation](const boost::system::error_code& ec,
                                                         std::size_t n) {
    // Data: the client is there and has sent more (a pipelined request), which stays unread for
    // the next request, even when the watch has ended since.
    const bool data = !ec && n > 0;
    if (data) state->input_waiting = true;
    if (state->watch_generation != generation || !state->watching) return;
    state->watching = false;
    if (data || ec == asio::error::operation_aborted || state->ended) return;
    client_gone(*state, ec ? ec : asio::error::eof);
  };
  // A worker's connection runs on its stream's executor, where the look completes anyway: only
  // a set on another executor (a strand) binds the look to its own.
  if (stream_on_executor) {
    connection.stream.async_peek_transport(
        peeked, asio::bind_cancellation_slot(watch_end.slot(), std::move(looked)));
  } else {
    connection.stream.async_peek_transport(
        peeked,
        asio::bind_cancellation_slot(watch_end.slot(),
                                     asio::bind_executor(set->impl().executor, std::move(looked))));
  }
}

void ServedConnectionState::unwatch() {
  if (!watching) return;
  watching = false;
  ++watch_generation;
  watch_end.emit(asio::cancellation_type::all);
}

// One of the set's connections or tunnels has ended.
void leave(ServedConnections::Impl& set) {
  if (--set.count == 0 && !set.when_empty.empty()) {
    // Never inline: the owner may let go of everything the caller still stands on.
    for (auto& done : std::exchange(set.when_empty, {})) asio::post(set.executor, std::move(done));
  }
}

void finish(const std::shared_ptr<ServedConnectionState>& state) {
  if (state->ended) return;
  state->ended = true;
  if (auto* queue = state->queue) {
    queue->remove(*state);
    // A set with no connection left holds no timer.
    if (!queue->front) queue->alarm.reset();
  }
  leave(state->set->impl());
}

}  // namespace

namespace detail {

std::shared_ptr<shared::TunnelStop> tunnel_stop_for(Connection& connection) {
  const auto& state = static_cast<ServedConnectionState&>(*connection.idle);
  const auto& set = state.set;
  auto& impl = set->impl();
  if (!impl.own_pages) return std::make_shared<shared::TunnelStop>();
  // Counted from now: the connection leaves the set only once the handover is done.
  ++impl.count;
  const auto at = impl.tunnels.insert(impl.tunnels.end(), nullptr);
  // The tunnel ends on the set's executor, its connection's (or with it, when that goes first).
  auto stop = std::make_shared<shared::TunnelStop>([set, at] {
    auto& impl = set->impl();
    impl.tunnels.erase(at);
    leave(impl);
  });
  *at = stop.get();
  // Told to close while its CONNECT was answered: the tunnel starts stopped.
  if (state.closing) stop->request();
  return stop;
}

}  // namespace detail

namespace {

// Whether the connection may take another request: not told to close, not closed for
// inactivity, its stream still open.
bool may_continue(const ServedConnectionState& state) {
  return !state.ended && !state.closing && !state.connection.idle_closed &&
         state.connection.stream.is_open();
}

// Pipelined bytes, or bytes that a layer above the socket holds, are a request already.
bool request_waiting(ServedConnectionState& state) {
  return state.reader || state.connection.stream.has_buffered_input() ||
         std::exchange(state.input_waiting, false);
}

// Where a request ends, whichever way: nothing of it is left watching.
void end_request(ServedConnectionState& state) {
  state.in_request = false;
  state.unwatch();
  // What cancelled the watch is of no use between requests: its memory goes back to the
  // thread's cache, and the next request takes it from there.
  state.watch_end.slot().clear();
}

// The connection's task while it has requests to serve: each in a frame of its own (freed when
// the request ends), back to back while the next one's bytes are already there. Where the next
// request would have to be waited for, the task ends and the connection waits without it, so that
// a keep-alive connection between its requests keeps no frame.
asio::awaitable<void> serve_requests(std::shared_ptr<ServedConnectionState> shared_state) {
  auto& state = *shared_state;
  for (;;) {
    if (!state.reader) state.reader = detail::reader_pool.take();
    state.input_waiting = false;
    state.in_request = true;
    const bool again = co_await detail::serve_one_request(state.connection, state.reader);
    end_request(state);
    if (!again || !may_continue(state)) co_return;
    if (request_waiting(state)) continue;
    state.awaits_next = true;
    co_return;
  }
}

void await_next_request(std::shared_ptr<ServedConnectionState> state);

// Runs `work` on the connection's executor, never inline: the worker's own when the stream is on
// it, else the set's.
template <class Work>
void post_to_connection(ServedConnectionState& state, Work work) {
  if (state.stream_on_executor) {
    asio::post(state.connection.stream.get_executor(), std::move(work));
  } else {
    asio::post(state.set->impl().executor, std::move(work));
  }
}

// Starts the connection's task; a close from outside cancels the request in progress through
// `request_end`.
void start_requests(std::shared_ptr<ServedConnectionState> state) {
  auto& self = *state;
  // Made before the handler takes `state`.
  auto task = serve_requests(state);
  auto ended = asio::bind_cancellation_slot(
      self.request_end.slot(), [state = std::move(state)](std::exception_ptr failure) mutable {
        // Run after the spawn has let go of the cancellation signal, which the state holds.
        auto& self = *state;
        post_to_connection(self, [state = std::move(state), failure]() mutable {
          end_request(*state);
          state->request_end.slot().clear();
          if (failure) {
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& error) {
              // An unexpected failure of the HTTP library, or the end of a request that a
              // close abandoned.
              if (!state->closing) warn_failed(state->connection, error.what());
            } catch (...) {
            }
          }
          if (!failure && std::exchange(state->awaits_next, false)) {
            await_next_request(std::move(state));
          } else {
            finish(state);
          }
        });
      });
  if (self.stream_on_executor) {
    asio::co_spawn(self.connection.stream.get_executor(), std::move(task), std::move(ended));
  } else {
    asio::co_spawn(self.set->impl().executor, std::move(task), std::move(ended));
  }
}

// The connection's socket turned readable (or failed, or was closed): its next request starts.
void on_readable(std::shared_ptr<ServedConnectionState> state,
                 const boost::system::error_code& ec) {
  if (state->ended) return;
  if (ec || state->closing) {
    if (ec && !state->closing && !is_quiet_end(ec)) warn_failed(state->connection, ec.message());
    finish(state);
    return;
  }
  start_requests(std::move(state));
}

// The connection between its requests: a record and its socket's wait for readability (a plain
// handler, no coroutine frame). On the worker the wait needs no executor of its own: the
// socket's is where the connection runs.
void await_next_request(std::shared_ptr<ServedConnectionState> state) {
  if (state->ended) return;
  if (!may_continue(*state)) {
    finish(state);
    return;
  }
  if (request_waiting(*state)) {
    start_requests(std::move(state));
    return;
  }
  auto& self = *state;
  auto& stream = self.connection.stream;
  if (self.stream_on_executor) {
    stream.async_wait_transport_readable(
        [state = std::move(state)](const boost::system::error_code& ec) mutable {
          on_readable(std::move(state), ec);
        });
  } else {
    stream.async_wait_transport_readable(asio::bind_executor(
        self.set->impl().executor,
        [state = std::move(state)](const boost::system::error_code& ec) mutable {
          on_readable(std::move(state), ec);
        }));
  }
}

// Closes the connection once its last request started at least the idle time-out ago: a request
// in progress is abandoned then, its reads and writes on the client connection fail and it gets no
// response.
void idle_close(ServedConnectionState& state, std::uint64_t seconds) {
  auto& connection = state.connection;
  KESTRO_WARN(kTarget, "Closing persistent HTTP/1.1 connection after inactivity of {} seconds.",
              seconds);
  connection.idle_closed = true;
  connection.stream.close();
  // What the request waits for elsewhere (the server workload) is abandoned too.
  if (state.in_request) state.request_end.emit(asio::cancellation_type::terminal);
}

// Closes the connections of the queue whose time-out has passed, front first, and sets the alarm
// for the next: one second after the moment the new front's time-out could pass.
void sweep_idle(IdleQueue& queue) {
  const auto now = queue.set.clock->steady_now();
  while (queue.front) {
    auto state = static_cast<ServedConnectionState*>(queue.front)->shared_from_this();
    if (state->ended) {
      queue.remove(*state);
      continue;
    }
    if (now - state->connection.last_activity.at < *queue.timeout) break;
    queue.remove(*state);
    idle_close(*state, queue.seconds);
  }
  arm_idle_alarm(queue);
}

void arm_idle_alarm(IdleQueue& queue) {
  if (!queue.front || !queue.timeout) {
    queue.alarm.reset();
    return;
  }
  const auto& front = static_cast<ServedConnectionState&>(*queue.front);
  const auto deadline =
      front.connection.last_activity.at + *queue.timeout + std::chrono::seconds(1);
  // The alarm goes with the queue, which outlives it: it never fires for a queue that is gone.
  queue.alarm =
      queue.set.clock->alarm_at(deadline, queue.set.executor, [&queue] { sweep_idle(queue); });
}

std::shared_ptr<ServedConnectionState> make_state(ProxyStream stream, ConnectionValues values,
                                                  std::shared_ptr<ServedConnections> connections) {
  auto& set = connections->impl();
  values.clock = set.clock;
  std::shared_ptr<ServedConnectionState> state;
  if (set.own_pages) {
    if (!set.records) set.records = std::make_shared<core::Slab>();
    state = std::allocate_shared<ServedConnectionState>(
        core::SlabAllocator<ServedConnectionState>(set.records), std::move(stream),
        std::move(values), std::move(connections));
  } else {
    state = std::make_shared<ServedConnectionState>(std::move(stream), std::move(values),
                                                    std::move(connections));
  }
  auto& connection = state->connection;
  connection.request_state.client_watch = state.get();
  connection.idle = state.get();
  connection.last_activity.at = set.clock->steady_now();
  auto& queue = set.queue_for(types::resolve_http_idle_timeout(*types::current_agent_proxy_args()));
  queue.append(*state);
  // The first of the queue sets its alarm; a later one is behind it.
  if (!queue.alarm) arm_idle_alarm(queue);
  return state;
}

void start(std::shared_ptr<ServedConnectionState> state) { await_next_request(std::move(state)); }

void close_served(const std::shared_ptr<ServedConnectionState>& state) {
  if (state->ended || state->closing) return;
  state->closing = true;
  if (state->in_request) {
    state->request_end.emit(asio::cancellation_type::terminal);
  } else {
    // The wait for the next request ends with an error, and with it the connection.
    state->connection.stream.close();
  }
}

ConnectionValues connection_values(const ConnectionServices& services,
                                   asio::ip::tcp::endpoint client_socket_addr,
                                   std::uint16_t proxy_port) {
  ConnectionValues values;
  values.services = &services;
  values.client_socket_addr = client_socket_addr;
  values.proxy_port = proxy_port;
  values.connection_id = core::uuid_v4();
  return values;
}

}  // namespace

ServedConnections::ServedConnections(asio::any_io_executor executor,
                                     std::shared_ptr<core::Clock> clock)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(clock))) {}

ServedConnections::~ServedConnections() = default;

void ServedConnections::close_all() {
  for (auto& queue : impl_->queues) {
    for (auto* entry = queue->front; entry;) {
      auto& state = static_cast<ServedConnectionState&>(*entry);
      // Closing never ends a connection inline, but the next is taken first all the same.
      entry = entry->next;
      close_served(state.shared_from_this());
    }
  }
  // Nor does a stop end a tunnel inline.
  for (auto at = impl_->tunnels.begin(); at != impl_->tunnels.end();) (*at++)->request();
}

const asio::any_io_executor& ServedConnections::executor() const { return impl_->executor; }

std::size_t ServedConnections::size() const { return impl_->count; }

void ServedConnections::when_empty(std::function<void()> done) {
  if (impl_->count == 0) {
    asio::post(impl_->executor, std::move(done));
    return;
  }
  impl_->when_empty.push_back(std::move(done));
}

void ServedConnectionHandle::close() const {
  if (auto state = state_.lock())
    close_served(std::static_pointer_cast<ServedConnectionState>(state));
}

ServedConnectionHandle start_http_connection(const std::shared_ptr<ServedConnections>& connections,
                                             const ConnectionServices& services, ProxyStream stream,
                                             asio::ip::tcp::endpoint client_socket_addr,
                                             std::uint16_t proxy_port) {
  auto state = make_state(std::move(stream),
                          connection_values(services, client_socket_addr, proxy_port), connections);
  ServedConnectionHandle handle(state);
  start(std::move(state));
  return handle;
}

asio::awaitable<void> serve_connection_with_upgrades(ProxyStream stream, ConnectionValues values,
                                                     std::shared_ptr<core::Clock> clock) {
  // The caller's executor (a strand, where the context has several threads) orders the
  // connection's work; the connection is a set of its own on it.
  auto connections =
      std::make_shared<ServedConnections>(co_await asio::this_coro::executor, std::move(clock));
  connections->impl().own_pages = false;
  auto state = make_state(std::move(stream), std::move(values), connections);
  // Completes when the connection has ended; a cancellation of the caller closes it.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, std::shared_ptr<ServedConnectionState> state,
         std::shared_ptr<ServedConnections> connections) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr(state)](asio::cancellation_type) {
            if (auto state = weak.lock()) close_served(state);
          });
        }
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        connections->when_empty([shared_handler, slot]() mutable {
          if (slot.is_connected()) slot.clear();
          std::move (*shared_handler)();
        });
        start(std::move(state));
      },
      asio::use_awaitable, std::move(state), std::move(connections));
}

}  // namespace kestro::proxy::protocols::http
