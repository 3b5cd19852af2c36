#include "kestro/controlplane/cusp_commander_client.hpp"

#include <grpc/support/log.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "kestro/controlplane/codec.hpp"
#include "kestro/core/log.hpp"
#include "kestro/core/runtime.hpp"

namespace kestro::controlplane {

// --- gRPC's own log lines --------------------------------------------------------------------

namespace {

constexpr std::string_view kGrpcLogTarget = "grpc";

void forward_grpc_log(gpr_log_func_args* args) {
  using core::log::Level;
  const Level level = args->severity == GPR_LOG_SEVERITY_ERROR  ? Level::Error
                      : args->severity == GPR_LOG_SEVERITY_INFO ? Level::Info
                                                                : Level::Debug;
  const bool enabled = core::log::enabled(level, kGrpcLogTarget);
  // An error line is often grpc's last word before it aborts the process (a failed assertion):
  // with no logger installed (tests, or before start-up has installed one) it goes to standard
  // error in the logger's format rather than nowhere.
  const bool fallback = !enabled && level == Level::Error && !core::log::logger_installed();
  if (!enabled && !fallback) {
    return;
  }
  const std::string message = fmt::format("{}:{}: {}", args->file ? args->file : "", args->line,
                                          args->message ? args->message : "");
  if (fallback) {
    std::string line;
    core::log::format_log_record({level, kGrpcLogTarget, message}, std::chrono::system_clock::now(),
                                 line);
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    return;
  }
  core::log::detail::write(level, kGrpcLogTarget, message);
}

}  // namespace

void route_grpc_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(forward_grpc_log);
    // Let grpc format only what our filter will write.
    using core::log::Level;
    if (core::log::enabled(Level::Debug, kGrpcLogTarget)) {
      gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
    } else if (core::log::enabled(Level::Info, kGrpcLogTarget)) {
      gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
    } else {
      gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    }
  });
}

grpc::ChannelArguments cusp_commander_channel_arguments() {
  grpc::ChannelArguments args;
  // The client checks the size of every received message itself, with its own status and text.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // Identity only: no compressed message is sent and none is accepted.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  return args;
}

std::shared_ptr<grpc::Channel> open_cusp_commander_channel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  route_grpc_logging();
  return grpc::CreateCustomChannel(target, credentials, cusp_commander_channel_arguments());
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) {
    return std::nullopt;
  }
  std::int64_t amount = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    amount = amount * 10 + (c - '0');
  }
  using namespace std::chrono;
  switch (value.back()) {
    case 'H':
      return duration_cast<nanoseconds>(hours(amount));
    case 'M':
      return duration_cast<nanoseconds>(minutes(amount));
    case 'S':
      return duration_cast<nanoseconds>(seconds(amount));
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(amount));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(amount));
    case 'n':
      return nanoseconds(amount);
    default:
      return std::nullopt;
  }
}

asio::awaitable<core::Result<void>> GrpcChannelTransport::ready() {
  co_return core::Result<void>();
}

asio::awaitable<core::Result<void>> GrpcChannelTransport::prepare(OutgoingCall&) {
  co_return core::Result<void>();
}

namespace {

// Every co_return in this file names the coroutine's exact return type: GCC 12 destroys a value
// that co_return converts to the return type twice.

// --- completions back on the caller's executor ---------------------------------------------

// One waiting task, resumed on its own executor with a value, or with none when its wait was
// cancelled.
template <class T>
struct Waiter {
  asio::any_io_executor executor;
  asio::any_completion_handler<void(std::optional<T>)> handler;
};

// A finished call and its share of the channel, on their way to a thread where dropping them is
// safe. A channel must not be destroyed on one of grpc's callback threads, which OnDone runs on:
// the last channel of the process releases the completion queue those threads poll, and the
// thread doing it would join itself and go on polling the freed queue. The call's ClientContext
// holds the channel too, so OnDone drops neither the call nor its channel itself.
struct Remains {
  std::shared_ptr<grpc::ChannelInterface> channel;
  std::shared_ptr<void> call;  // declared last, so released before the channel
};

// Resumes the waiter on its own executor; `remains` are dropped there, after the value is handed
// over, or wherever that executor's pending work is destroyed.
template <class T>
void resume(Waiter<T> waiter, std::optional<T> value, Remains remains = {}) {
  auto executor = waiter.executor;
  asio::post(executor, [handler = std::move(waiter.handler), value = std::move(value),
                        remains = std::move(remains)]() mutable {
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(std::move(value));
  });
}

// Suspends the calling task until `park` (run under no lock of ours) hands its waiter on. When
// the task's wait is cancelled, `on_cancel` runs on the cancelling thread.
template <class T>
asio::awaitable<std::optional<T>> wait_for(std::function<void(Waiter<T>)> park,
                                           std::function<void()> on_cancel) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<T>)>(
      [&](auto handler) {
        Waiter<T> waiter{executor, std::move(handler)};
        // The slot is taken from the type-erased handler: the one of the handler before it was
        // moved is not safe to use afterwards.
        auto slot = asio::get_associated_cancellation_slot(waiter.handler);
        if (slot.is_connected() && on_cancel) {
          slot.assign([on_cancel](asio::cancellation_type) { on_cancel(); });
        }
        park(std::move(waiter));
      },
      asio::use_awaitable);
}

// Drops the remains of a call that nobody waits for on the process-wide blocking pool: the
// executor of its last caller may be gone by then. A last resort: work left on the pool races
// with the process's exit.
void release_on_blocking_pool(Remains remains) {
  asio::post(core::blocking_pool(), [remains = std::move(remains)]() mutable {
    remains.call.reset();
    remains.channel.reset();
  });
}

// --- conversions ---------------------------------------------------------------------------

Metadata to_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& map) {
  Metadata out;
  for (const auto& [name, value] : map) {
    out.append(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  return out;
}

GrpcStatus status(StatusCode code, std::string message) {
  return GrpcStatus{code, std::move(message), {}, {}};
}

grpc::ByteBuffer to_byte_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Copies the message out of `buffer`; fails when it is above the size limit.
core::Result<std::string, GrpcStatus> take_message(grpc::ByteBuffer& buffer) {
  const std::size_t length = buffer.Length();
  if (length > kMaxDecodedMessageSize) {
    return core::unexpected(status(
        StatusCode::OutOfRange,
        fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} "
                    "bytes",
                    length, kMaxDecodedMessageSize)));
  }
  std::vector<grpc::Slice> slices;
  std::string out;
  if (buffer.Dump(&slices).ok()) {
    out.reserve(length);
    for (const auto& s : slices) {
      out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  buffer.Clear();
  return out;
}

// The names the gRPC layer sets itself; a caller's entry of that name never reaches the wire.
bool reserved_name(std::string_view name) {
  return name == "te" || name == "user-agent" || name == "content-type" || name == "grpc-message" ||
         name == "grpc-message-type" || name == "grpc-status" || name == "grpc-timeout";
}

void apply_request_metadata(grpc::ClientContext& context, const Metadata& metadata) {
  for (const auto& [name, value] : metadata.entries()) {
    if (name == "grpc-timeout") {
      // grpc writes the header itself from the call's deadline.
      if (auto timeout = parse_grpc_timeout(value)) {
        context.set_deadline(std::chrono::system_clock::now() + *timeout);
      }
      continue;
    }
    if (reserved_name(name)) {
      continue;
    }
    context.AddMetadata(name, value);
  }
}

GrpcStatus from_grpc(const grpc::Status& s, Metadata metadata) {
  return GrpcStatus{static_cast<StatusCode>(s.error_code()), s.error_message(), s.error_details(),
                    std::move(metadata)};
}

// --- unary calls ---------------------------------------------------------------------------

using CallReactor = grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>;

// Sends `request` as the call's only message and starts reading the first answer into `buffer`.
void start_call(CallReactor& reactor, grpc::ClientContext& context,
                std::shared_ptr<grpc::ChannelInterface> channel, const std::string& path,
                grpc::ByteBuffer& request, grpc::ByteBuffer& buffer) {
  grpc::GenericStub stub(std::move(channel));
  stub.PrepareBidiStreamingCall(&context, path, grpc::StubOptions(), &reactor);
  reactor.StartWriteLast(&request, grpc::WriteOptions());
  reactor.StartRead(&buffer);
  reactor.StartCall();
}

// What a finished unary call brought back, before the message is decoded.
struct UnaryOutcome {
  core::Result<std::string, GrpcStatus> message;  // the first message's bytes
  Metadata metadata;                              // headers with the trailers merged in
};

// One unary call, made as a stream so that the client, not grpc, decides what a missing or
// surplus message means. Owns itself until grpc reports the call done.
class UnaryCall final : public CallReactor, public std::enable_shared_from_this<UnaryCall> {
 public:
  grpc::ClientContext context;

  void start(std::shared_ptr<grpc::ChannelInterface> channel, const std::string& path,
             const std::string& bytes) {
    self_ = shared_from_this();
    request_ = to_byte_buffer(bytes);
    // The call uses the channel until it is done, even when its client is gone.
    channel_ = channel;
    start_call(*this, context, std::move(channel), path, request_, buffer_);
  }

  asio::awaitable<UnaryOutcome> result() {
    auto self = shared_from_this();
    const std::function<void(Waiter<UnaryOutcome>)> park = [self](Waiter<UnaryOutcome> w) {
      std::unique_lock lock(self->mutex_);
      if (self->outcome_) {
        // The call is done and left its remains for this waiter.
        auto value = std::move(self->outcome_);
        Remains remains{std::move(self->channel_), std::move(self->self_)};
        lock.unlock();
        resume(std::move(w), std::move(value), std::move(remains));
      } else {
        self->waiter_.emplace(std::move(w));
      }
    };
    const std::function<void()> cancel = [self] { self->context.TryCancel(); };
    auto outcome = co_await wait_for<UnaryOutcome>(park, cancel);
    co_return std::move(*outcome);
  }

  void OnReadInitialMetadataDone(bool ok) override {
    // The head's metadata is copied while grpc guarantees it; OnDone only reads the trailers.
    if (ok) {
      head_metadata_ = to_metadata(context.GetServerInitialMetadata());
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      return;  // the body has ended; OnDone follows
    }
    if (!first_ && !failure_) {
      auto message = take_message(buffer_);
      if (message) {
        first_ = std::move(*message);
      } else {
        failure_ = std::move(message).error();
        context.TryCancel();
        return;
      }
    } else if (buffer_.Length() > kMaxDecodedMessageSize && !failure_) {
      failure_ = take_message(buffer_).error();
      context.TryCancel();
      return;
    }
    // Messages after the first are read and dropped.
    buffer_.Clear();
    StartRead(&buffer_);
  }

  void OnDone(const grpc::Status& s) override {
    Metadata metadata = std::move(head_metadata_);
    metadata.merge(to_metadata(context.GetServerTrailingMetadata()));
    UnaryOutcome outcome{std::string(), metadata};
    if (failure_) {
      failure_->metadata = metadata;
      outcome.message = core::unexpected(std::move(*failure_));
    } else if (!s.ok()) {
      outcome.message = core::unexpected(from_grpc(s, metadata));
    } else if (!first_) {
      outcome.message = core::unexpected(
          GrpcStatus{StatusCode::Internal, "Missing response message.", {}, std::move(metadata)});
    } else {
      outcome.message = std::move(*first_);
    }
    std::unique_lock lock(mutex_);
    if (waiter_) {
      auto w = std::move(*waiter_);
      waiter_.reset();
      Remains remains{std::move(channel_), std::move(self_)};
      lock.unlock();
      resume(std::move(w), std::optional<UnaryOutcome>(std::move(outcome)), std::move(remains));
    } else {
      // The caller holds the call until it awaits the outcome, and takes the remains then.
      outcome_ = std::move(outcome);
    }
  }

 private:
  std::shared_ptr<UnaryCall> self_;
  Metadata head_metadata_;
  std::shared_ptr<grpc::ChannelInterface> channel_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer buffer_;
  std::optional<std::string> first_;
  std::optional<GrpcStatus> failure_;
  std::mutex mutex_;
  std::optional<UnaryOutcome> outcome_;
  std::optional<Waiter<UnaryOutcome>> waiter_;
};

// --- the command stream --------------------------------------------------------------------

// How long dropping a command stream waits for grpc to finish the cancelled call.
constexpr std::chrono::seconds kAbandonWait{5};

// The GetCommands call. Messages are read as they arrive (each read is started from the
// reaction of the one before) and wait in a queue for the reader.
class StreamCall final : public CallReactor, public std::enable_shared_from_this<StreamCall> {
 public:
  grpc::ClientContext context;

  // How the wait for the response head ended.
  struct Head {
    std::optional<GrpcStatus> failure;  // the call failed before a head arrived
  };

  void start(std::shared_ptr<grpc::ChannelInterface> channel, const std::string& path,
             const std::string& bytes) {
    self_ = shared_from_this();
    request_ = to_byte_buffer(bytes);
    // The call uses the channel until it is done, even when its client is gone.
    channel_ = channel;
    start_call(*this, context, std::move(channel), path, request_, buffer_);
  }

  asio::awaitable<Head> head() {
    auto self = shared_from_this();
    const std::function<void(Waiter<Head>)> park = [self](Waiter<Head> w) {
      std::unique_lock lock(self->mutex_);
      if (self->head_) {
        auto value = std::move(self->head_);
        lock.unlock();
        resume(std::move(w), std::move(value));
      } else {
        self->head_waiter_.emplace(std::move(w));
      }
    };
    const std::function<void()> cancel = [self] { self->context.TryCancel(); };
    auto head = co_await wait_for<Head>(park, cancel);
    co_return std::move(*head);
  }

  asio::awaitable<std::optional<CommandItem>> next() {
    auto self = shared_from_this();
    const std::function<void(Waiter<std::optional<CommandItem>>)> park =
        [self](Waiter<std::optional<CommandItem>> w) {
          std::unique_lock lock(self->mutex_);
          if (!self->items_.empty() || self->ended_) {
            auto value = self->pop_locked();
            lock.unlock();
            resume(std::move(w), std::optional<std::optional<CommandItem>>(std::move(value)));
            return;
          }
          self->item_waiter_.emplace(std::move(w));
        };
    const std::function<void()> cancel = [self] {
      // Only this wait ends; the stream goes on.
      std::unique_lock lock(self->mutex_);
      if (!self->item_waiter_) {
        return;
      }
      auto w = std::move(*self->item_waiter_);
      self->item_waiter_.reset();
      lock.unlock();
      resume(std::move(w), std::optional<std::optional<CommandItem>>());
    };
    auto item = co_await wait_for<std::optional<CommandItem>>(park, cancel);
    if (!item) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return std::move(*item);
  }

  // The reader is gone: ends the call if it is still going, waits for grpc to report it done
  // (a cancelled call finishes promptly, without the server) and drops what it left on the
  // reader's thread. Should grpc not report in time, OnDone hands the remains to the blocking
  // pool instead.
  void abandon() {
    context.TryCancel();
    std::unique_lock lock(mutex_);
    if (!done_changed_.wait_for(lock, kAbandonWait, [this] { return done_; })) {
      abandoned_ = true;
      return;
    }
    Remains remains{std::move(channel_), std::move(self_)};
    lock.unlock();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    // Without a head (a trailers-only answer, a failed call) OnDone reports how the call ended.
    if (!ok) {
      return;
    }
    head_metadata_ = to_metadata(context.GetServerInitialMetadata());
    deliver_head(Head{});
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      return;  // the body has ended; OnDone brings the status
    }
    std::optional<CommandItem> item;
    bool failed = false;
    auto bytes = take_message(buffer_);
    if (!bytes) {
      item.emplace(core::unexpected(std::move(bytes).error()));
      failed = true;
    } else if (auto decoded = decode<CommandResponse>(*bytes)) {
      item.emplace(*decoded);
    } else {
      item.emplace(core::unexpected(status(StatusCode::Internal, decoded.error().to_string())));
      failed = true;
    }
    push(std::move(*item), failed);
    if (failed) {
      // A message that fails ends the stream with its status; nothing after it is delivered.
      context.TryCancel();
      return;
    }
    StartRead(&buffer_);
  }

  void OnDone(const grpc::Status& s) override {
    Metadata metadata = head_metadata_;
    metadata.merge(to_metadata(context.GetServerTrailingMetadata()));
    bool had_head;
    {
      std::lock_guard lock(mutex_);
      had_head = head_delivered_;
    }
    if (!had_head) {
      // No head: a non-zero status fails the call itself; status 0 gives an empty stream.
      deliver_head(Head{s.ok() ? std::nullopt : std::optional(from_grpc(s, metadata))});
      push(std::nullopt, true);
    } else if (!s.ok()) {
      push(core::unexpected(from_grpc(s, metadata)), true);
    } else {
      push(std::nullopt, true);
    }
    std::unique_lock lock(mutex_);
    done_ = true;
    if (abandoned_) {
      Remains remains{std::move(channel_), std::move(self_)};
      lock.unlock();
      release_on_blocking_pool(std::move(remains));
      return;
    }
    // The reader's source holds the call and drops the remains when it goes. Notified under the
    // lock: once a waiting abandon() has the lock again, the call may be destroyed.
    done_changed_.notify_all();
  }

 private:
  // Queues an item (if any) and, with `last`, ends the stream; wakes a waiting reader.
  void push(std::optional<CommandItem> item, bool last) {
    std::unique_lock lock(mutex_);
    if (ended_) {
      return;
    }
    if (item) {
      items_.push_back(std::move(*item));
    }
    if (last) {
      ended_ = true;
    }
    if (!item_waiter_) {
      return;
    }
    auto w = std::move(*item_waiter_);
    item_waiter_.reset();
    auto value = pop_locked();
    lock.unlock();
    resume(std::move(w), std::optional<std::optional<CommandItem>>(std::move(value)));
  }

  void deliver_head(Head head) {
    std::unique_lock lock(mutex_);
    if (head_delivered_) {
      return;
    }
    head_delivered_ = true;
    if (head_waiter_) {
      auto w = std::move(*head_waiter_);
      head_waiter_.reset();
      lock.unlock();
      resume(std::move(w), std::optional<Head>(std::move(head)));
    } else {
      head_ = std::move(head);
    }
  }

  std::optional<CommandItem> pop_locked() {
    if (items_.empty()) {
      return std::nullopt;
    }
    auto item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::shared_ptr<StreamCall> self_;
  Metadata head_metadata_;
  std::shared_ptr<grpc::ChannelInterface> channel_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer buffer_;
  std::mutex mutex_;
  bool head_delivered_ = false;
  std::optional<Head> head_;
  std::optional<Waiter<Head>> head_waiter_;
  std::deque<CommandItem> items_;
  bool ended_ = false;  // no item will be added
  bool done_ = false;   // grpc reported the call done
  std::condition_variable done_changed_;
  bool abandoned_ = false;  // the reader gave up waiting for done_
  std::optional<Waiter<std::optional<CommandItem>>> item_waiter_;
};

class GrpcCommandSource final : public CommandStreamSource {
 public:
  explicit GrpcCommandSource(std::shared_ptr<StreamCall> call) : call_(std::move(call)) {}
  ~GrpcCommandSource() override { call_->abandon(); }
  asio::awaitable<std::optional<CommandItem>> next() override { return call_->next(); }

 private:
  std::shared_ptr<StreamCall> call_;
};

class ItemsSource final : public CommandStreamSource {
 public:
  explicit ItemsSource(std::vector<CommandItem> items) : items_(items.begin(), items.end()) {}
  asio::awaitable<std::optional<CommandItem>> next() override {
    std::optional<CommandItem> item;
    if (!items_.empty()) {
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    co_return item;
  }

 private:
  std::deque<CommandItem> items_;
};

std::string method_path(std::string_view method) {
  return "/" + std::string(kCuspCommanderService) + "/" + std::string(method);
}

}  // namespace

CommandStream CommandStream::from_items(std::vector<CommandItem> items) {
  return CommandStream(std::make_unique<ItemsSource>(std::move(items)));
}

CuspCommanderClient::CuspCommanderClient(std::unique_ptr<CallTransporting> transport)
    : transport_(std::move(transport)) {
  route_grpc_logging();
}

namespace {

// Readiness and the transport's preparation; the call as it will be sent, or how it failed.
using Prepared = core::Result<OutgoingCall, GrpcStatus>;

asio::awaitable<Prepared> prepare_call(CallTransporting& transport, std::string_view method,
                                       Metadata& metadata, Extensions& extensions) {
  auto ready = co_await transport.ready();
  if (!ready) {
    co_return Prepared(core::unexpected(
        status(StatusCode::Unknown, "Service was not ready: " + ready.error().failure_line())));
  }
  extensions.method = GrpcMethod{std::string(kCuspCommanderService), std::string(method)};
  OutgoingCall call{method_path(method), std::move(metadata), std::move(extensions)};
  auto prepared = co_await transport.prepare(call);
  if (!prepared) {
    co_return Prepared(
        core::unexpected(status(StatusCode::Unknown, prepared.error().failure_line())));
  }
  co_return Prepared(std::move(call));
}

}  // namespace

template <class Response, class Request>
asio::awaitable<GrpcResult<Response>> CuspCommanderClient::unary(std::string_view method,
                                                                 GrpcRequest<Request> request) {
  using Outcome = GrpcResult<Response>;
  auto prepared = co_await prepare_call(*transport_, method, request.metadata, request.extensions);
  if (!prepared) {
    co_return Outcome(core::unexpected(std::move(prepared).error()));
  }
  const std::string bytes = encode_to_string(request.message);
  auto call = std::make_shared<UnaryCall>();
  apply_request_metadata(call->context, prepared->metadata);
  call->start(transport_->channel(), prepared->path, bytes);
  auto outcome = co_await call->result();
  if (!outcome.message) {
    co_return Outcome(core::unexpected(std::move(outcome.message).error()));
  }
  auto decoded = decode<Response>(*outcome.message);
  if (!decoded) {
    co_return Outcome(core::unexpected(GrpcStatus{
        StatusCode::Internal, decoded.error().to_string(), {}, std::move(outcome.metadata)}));
  }
  co_return Outcome(GrpcResponse<Response>{std::move(outcome.metadata), std::move(*decoded),
                                           std::move(prepared->extensions)});
}

asio::awaitable<GrpcResult<CommandStream>> CuspCommanderClient::get_commands(
    GrpcRequest<CommandRequest>&& request) {
  return stream_commands(std::move(request));
}

asio::awaitable<GrpcResult<CommandStream>> CuspCommanderClient::stream_commands(
    GrpcRequest<CommandRequest> request) {
  using Outcome = GrpcResult<CommandStream>;
  auto prepared =
      co_await prepare_call(*transport_, "GetCommands", request.metadata, request.extensions);
  if (!prepared) {
    co_return Outcome(core::unexpected(std::move(prepared).error()));
  }
  const std::string bytes = encode_to_string(request.message);
  auto call = std::make_shared<StreamCall>();
  apply_request_metadata(call->context, prepared->metadata);
  call->start(transport_->channel(), prepared->path, bytes);
  // Until the stream owns the call, dropping this task must end it.
  auto source = std::make_unique<GrpcCommandSource>(call);
  auto head = co_await call->head();
  if (head.failure) {
    co_return Outcome(core::unexpected(std::move(*head.failure)));
  }
  co_return Outcome(
      GrpcResponse<CommandStream>{Metadata(), CommandStream(std::move(source)), Extensions()});
}

asio::awaitable<GrpcResult<ConfigurationResponse>> CuspCommanderClient::get_configuration(
    GrpcRequest<ConfigurationRequest>&& request) {
  return unary<ConfigurationResponse>("GetConfiguration", std::move(request));
}

asio::awaitable<GrpcResult<PolicyResponse>> CuspCommanderClient::get_policy(
    GrpcRequest<PolicyRequest>&& request) {
  return unary<PolicyResponse>("GetPolicy", std::move(request));
}

asio::awaitable<GrpcResult<CredentialsResponse>> CuspCommanderClient::get_credentials(
    GrpcRequest<CredentialsRequest>&& request) {
  return unary<CredentialsResponse>("GetCredentials", std::move(request));
}

asio::awaitable<GrpcResult<CertificateResponse>> CuspCommanderClient::get_certificate(
    GrpcRequest<CertificateRequest>&& request) {
  return unary<CertificateResponse>("GetCertificate", std::move(request));
}

asio::awaitable<GrpcResult<EventResponse>> CuspCommanderClient::report_events(
    GrpcRequest<EventRequests>&& request) {
  return unary<EventResponse>("ReportEvents", std::move(request));
}

}  // namespace kestro::controlplane
