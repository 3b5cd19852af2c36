#include "kestro/rpc/channel.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include "kestro/net/name_resolution.hpp"
#include "kestro/rpc/http2_session.hpp"

namespace kestro::rpc {

namespace detail {

using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Every co_return in this file names the coroutine's exact return type: GCC 12 destroys a value
// that co_return converts to the return type twice.

// A waiting caller: its handler, and its executor holding work so that the caller's context keeps
// running until the answer is handed over.
template <class Signature>
struct Waiter {
  asio::any_completion_handler<Signature> handler;
  asio::any_io_executor executor;
};

template <class Signature, class Handler>
Waiter<Signature> make_waiter(Handler&& handler, const asio::any_io_executor& fallback) {
  auto executor = asio::get_associated_executor(handler, fallback);
  return Waiter<Signature>{
      asio::any_completion_handler<Signature>(std::forward<Handler>(handler)),
      asio::prefer(asio::any_io_executor(executor), asio::execution::outstanding_work.tracked)};
}

// Resumes the waiter on its own executor. The answer is queued through an untracked copy of that
// executor and the tracked one travels with it: once it is queued, nothing on this thread touches
// the caller's execution context again, which may be gone as soon as the answer has run there.
template <class Signature, class... Args>
void complete(Waiter<Signature> waiter, Args... args) {
  const auto untracked = asio::prefer(waiter.executor, asio::execution::outstanding_work.untracked);
  asio::post(untracked, [handler = std::move(waiter.handler), work = std::move(waiter.executor),
                         args = std::make_tuple(std::move(args)...)]() mutable {
    asio::get_associated_cancellation_slot(handler).clear();
    std::apply([&](auto&&... a) { std::move(handler)(std::move(a)...); }, std::move(args));
  });
}

// --- the connection --------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// PINGs that may go out quickly one after the other while the server sends no HEADERS or DATA
// (a gRPC server sends GOAWAY at the fourth): two as the silence calls for them, and a third for
// a call that started since the last one, or at a call's deadline.
constexpr std::uint64_t kQuickPings = 2;
constexpr std::uint64_t kQuickPingsForACall = 3;

// During a back-off after a server that could not be reached, calls try TCP no more often than
// this: a server back from an outage is served again within about this long plus a handshake.
constexpr std::chrono::milliseconds kProbeGap{250};

// A write buffer up to this size is kept for the next write: a few event reports' worth.
constexpr std::size_t kKeptWriteBuffer = std::size_t{256} * 1024;

// The most bytes taken from the session for the server and not yet written (TLS records, a
// frame's worth more at most): large bodies go out in writes of about this size, and a server
// that does not read cannot grow the connection's memory past it.
constexpr std::size_t kMaxHeldOutput = std::size_t{1} << 20;

// One read from the socket; with TLS, the opened bytes of a record at most.
constexpr std::size_t kReadBuffer = 16 * 1024;
// With TLS: a record whole, with its header and the most its encryption adds.
constexpr std::size_t kTlsInputBuffer = 16 * 1024 + 2048 + 5;

// "10 s", or "500 ms" for a time that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                               : std::to_string(d.count()) + " ms";
}

class Connection final : public std::enable_shared_from_this<Connection>, private DataWriting {
 public:
  Connection(Strand strand, const ChannelOptions& options)
      : strand_(strand),
        session_(options.max_receive_message_size),
        plain_(strand),
        authority_(options.host + ":" + std::to_string(options.port)),
        ping_after_silence_(options.ping_after_silence),
        ping_timeout_(options.ping_timeout),
        ping_interval_without_data_(options.ping_interval_without_data),
        keepalive_timer_(strand),
        stall_window_(options.ping_after_silence + options.ping_timeout) {}

  ~Connection() {
    if (ssl_ != nullptr) ::SSL_free(ssl_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the connection: TCP, then TLS with ALPN "h2" when configured. `connected` hears when
  // the server accepted the TCP connection. Runs on the strand.
  static asio::awaitable<core::Result<std::shared_ptr<Connection>>> open(
      Strand strand, ChannelOptions options, std::function<void()> connected);

  // Submits one stream; the observer hears its answer (see Http2Session::submit on `may_retry`).
  core::Result<std::int32_t, Status> submit(StreamRequest request,
                                            std::shared_ptr<CallObserver> observer,
                                            bool may_retry) {
    auto id = session_.submit(std::move(request), std::move(observer), may_retry);
    if (id) {
      call_started_since_ping_ = true;
    }
    if (!session_.accepts_streams()) {
      // The stream identifiers ran out.
      left_usable();
    }
    // The request goes out before a PING that it may bring: a gRPC server is stricter with PINGs
    // that come while it has no call open.
    flush();
    keep_alive();
    return id;
  }

  void cancel(std::int32_t stream_id) {
    if (closed_) {
      return;
    }
    session_.cancel(stream_id);
    flush();
  }

  bool usable() const { return !closed_ && !released_ && !suspect_ && session_.accepts_streams(); }
  // The server answered a call here (sent HEADERS or DATA): the connection served, whatever
  // became of it since.
  bool served() const { return session_.stream_frames_received() > 0; }
  // When it stopped taking calls, and why; for a connection that is no longer usable.
  Clock::time_point unusable_since() const { return unusable_since_.value_or(Clock::now()); }
  std::string end_text() const {
    if (session_.goaway_received()) {
      return "The server is closing the connection (GOAWAY with HTTP/2 error code " +
             std::to_string(session_.goaway_code()) + " (" +
             http2_error_name(session_.goaway_code()) + "))";
    }
    if (closed_) return end_text_;
    return "The connection to " + authority_ + " received nothing within a call's deadline";
  }

  // Requests the server did not process go to `handler`, on the strand, outside the session.
  // `handler` hears, on the strand, when the connection stops taking calls (at most once).
  void on_unusable(std::function<void()> handler) { unusable_handler_ = std::move(handler); }
  void on_unprocessed(std::function<void(std::vector<UnprocessedRequest>)> handler) {
    unprocessed_handler_ = std::move(handler);
  }
  std::size_t open_streams() const { return session_.open_streams(); }
  std::size_t pings_sent() const { return static_cast<std::size_t>(ping_id_); }
  std::size_t largest_output_held() const { return largest_output_held_; }

  // Reads so far that brought bytes. A call notes the count when its stream opens, to tell at its
  // deadline whether anything has come since.
  std::uint64_t reads() const { return reads_; }

  // A call's deadline passed while it waited here. When nothing has come from the server since
  // the call started (`reads_at_start` is still the count), or a PING waits for its ACK, the
  // connection may be dead: it takes no new calls, so the next one opens a new connection, and a
  // PING (unless the server would take it for one too many) decides for the calls still on it:
  // they end with the connection if it goes unanswered, and finish here if it is answered.
  void deadline_passed(std::uint64_t reads_at_start) {
    if (closed_ || (reads_ != reads_at_start && !ping_outstanding_)) {
      return;
    }
    suspect_ = true;
    note_unusable();
    if (!ping_outstanding_ && pings_without_data() < kQuickPingsForACall) {
      send_ping(Clock::now());
    }
    keep_alive();
  }

  // No channel uses the connection any more: it closes once its last stream ends.
  void release() {
    released_ = true;
    left_usable();
    flush();
  }

  void start() {
    last_received_ = Clock::now();
    asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
    flush();
  }

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    // Without TLS the server's bytes go to the session as read; with TLS they are read into
    // input_, where the TLS read side takes them from, and what it opens goes to the session.
    std::vector<char> buffer(kReadBuffer);
    if (self->ssl_ && (!self->open_records(buffer) || !self->after_receive())) {
      // What came with the end of the handshake was the connection's end.
      co_return;
    }
    while (!self->closed_) {
      asio::mutable_buffer into = asio::buffer(buffer);
      if (self->ssl_) {
        if (self->input_at_ == self->input_end_) self->input_at_ = self->input_end_ = 0;
        into = asio::buffer(self->input_.data() + self->input_end_,
                            self->input_.size() - self->input_end_);
      }
      auto [ec, n] = co_await self->plain_.async_read_some(into, kAsTuple);
      if (self->closed_) {
        break;
      }
      if (ec) {
        const bool eof = ec == asio::error::eof || ec == asio::error::connection_reset;
        self->fail(eof ? "The server closed the connection"
                       : "The connection to " + self->authority_ + " failed: " + ec.message());
        break;
      }
      self->note_received();
      if (self->ssl_) {
        self->input_end_ += n;
        if (!self->open_records(buffer)) break;
      } else if (!self->deliver(std::string_view(buffer.data(), n))) {
        break;
      }
      if (!self->after_receive()) break;
    }
    co_return;
  }

  // Hands the server's bytes to the session; false when the connection ended over them.
  bool deliver(std::string_view bytes) {
    if (auto received = session_.receive(bytes); !received) {
      flush();
      fail("The connection to " + authority_ +
           " was closed after an HTTP/2 error of the server: " + session_.protocol_error());
      return false;
    }
    return true;
  }

  // Opens the TLS records in input_ and hands what they hold to the session, until TLS wants more
  // bytes; false when the connection ended. Records that hold no data (a session ticket, a key
  // update, perhaps split over several records) are TLS's own business; a write that waited for
  // them goes on at the next flush.
  bool open_records(std::vector<char>& clear) {
    while (!closed_) {
      clear_tls_errors();
      std::size_t got = 0;
      const int r = ::SSL_read_ex(ssl_, clear.data(), clear.size(), &got);
      if (r == 1) {
        if (!deliver(std::string_view(clear.data(), got))) return false;
        // Every byte read has gone to TLS and it holds nothing more: another look would only
        // find that it wants more bytes, at the cost of a TLS call.
        if (input_at_ == input_end_ && ::SSL_has_pending(ssl_) == 0) return true;
        continue;
      }
      const int error = ::SSL_get_error(ssl_, r);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        // Every byte read is with TLS now (the output side never holds a write back): the rest
        // comes with the next read.
        return true;
      }
      if (error == SSL_ERROR_ZERO_RETURN) {
        fail("The server closed the connection");
      } else {
        fail("The connection to " + authority_ + " failed: " + tls_error().message());
      }
      return false;
    }
    return false;
  }

  // After the server's bytes went to the session: notes what they changed, sends what they call
  // for. False when the connection is closed.
  bool after_receive() {
    if (closed_) return false;
    if (ping_outstanding_ && session_.last_ping_ack() == ping_id_) {
      ping_outstanding_ = false;
    }
    if (!session_.accepts_streams()) {
      note_unusable();
    }
    flush();
    // An ACK, or HEADERS or DATA after PINGs, can bring the next PING forward.
    keep_alive();
    return !closed_;
  }

  // SSL_get_error reads the thread's error queue, so it must be empty before each TLS call. It
  // almost always is already: looking costs a fraction of clearing, which walks every slot.
  static void clear_tls_errors() {
    if (::ERR_peek_error() != 0) ::ERR_clear_error();
  }

  // The error of the TLS call that just failed, as OpenSSL's error queue holds it.
  static boost::system::error_code tls_error() {
    const unsigned long error = ::ERR_get_error();
    return error != 0
               ? boost::system::error_code(static_cast<int>(error), asio::error::get_ssl_category())
               : boost::system::error_code(asio::ssl::error::unspecified_system_error);
  }

  void note_received() {
    ++reads_;
    last_received_ = Clock::now();
  }

  void left_usable() {
    if (auto handler = std::exchange(unusable_handler_, nullptr)) handler();
  }

  void note_unusable() {
    left_usable();
    if (!unusable_since_) {
      unusable_since_ = Clock::now();
    }
  }

  // Takes what the session has due into the output (sealed into TLS records there when the
  // connection has TLS), up to kMaxHeldOutput bytes held for the server in all, and hands back what
  // the server did not process: posted, so that the handler never runs inside the session's own
  // calls. What stays behind waits in the session until the server has read what is out; a server
  // that keeps sending PINGs or SETTINGS and reads nothing fills it, and nghttp2's flood guard
  // ends the connection.
  void take_output() {
    const std::size_t held = held_output();
    if (held < kMaxHeldOutput) {
      if (ssl_) {
        session_.take_output(plain_output_, kMaxHeldOutput - held, *this);
      } else {
        session_.take_output(output_, kMaxHeldOutput - held);
      }
    }
    if (ssl_) seal();
    largest_output_held_ = std::max(largest_output_held_, held_output());
    auto unprocessed = session_.take_unprocessed();
    if (!unprocessed.empty() && unprocessed_handler_) {
      asio::post(strand_,
                 [handler = unprocessed_handler_, unprocessed = std::move(unprocessed)]() mutable {
                   handler(std::move(unprocessed));
                 });
    }
  }

  std::size_t held_output() const {
    return plain_output_.size() + output_.size() + sending_.size();
  }

  // Hands the plain bytes to TLS, whose write side puts its records on their way (see make_tls):
  // one pass through the encryption, no second buffer between it and the socket. When TLS is in
  // the middle of a message of the server's (a session ticket split over several records), it
  // cannot write until it has read the rest: the bytes wait here, and go on once the read loop has
  // handed it more.
  void seal() {
    if (plain_output_.empty() || closed_) {
      plain_output_.clear();
      return;
    }
    const std::size_t sealed = seal_some(plain_output_);
    plain_output_.erase(0, sealed);
    if (plain_output_.empty() && plain_output_.capacity() > kKeptWriteBuffer) {
      std::string().swap(plain_output_);
    }
  }

  // Hands `bytes` to TLS until all are sealed, TLS must read first, or the connection failed;
  // the count sealed.
  std::size_t seal_some(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && !closed_) {
      clear_tls_errors();
      std::size_t written = 0;
      const int r = ::SSL_write_ex(ssl_, bytes.data() + at, bytes.size() - at, &written);
      if (r <= 0) {
        const int error = ::SSL_get_error(ssl_, r);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
          return at;
        }
        const auto ec = tls_error();
        fail("The connection to " + authority_ + " failed: " + ec.message());
        return bytes.size();
      }
      at += written;
    }
    return closed_ ? bytes.size() : at;
  }

  // A DATA frame sealed from the request's own body (see DataWriting): what came before it first,
  // then the frame as it stands, without a copy. Bytes that TLS holds back wait in `out`.
  void write_data(std::string& out, std::string_view bytes) override {
    if (closed_) return;
    if (!out.empty()) {
      out.erase(0, seal_some(out));
      if (!out.empty()) {
        if (!closed_) out.append(bytes);
        return;
      }
    }
    const std::size_t sealed = seal_some(bytes);
    if (sealed < bytes.size()) out.append(bytes.substr(sealed));
  }

  // A record TLS sealed: sent at once when nothing waits before it and the socket takes it, kept
  // in the output for the write loop otherwise (the rest of it, or an error it meets again).
  void put_record(const char* data, std::size_t size) {
    if (!writing_ && output_.empty() && !closed_) {
      const ssize_t n = ::send(plain_.native_handle(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      }
    }
    output_.append(data, size);
  }

  // Calls whose request bytes the server's window holds back, with nothing from the server since
  // that moves a call, for the liveness window: the connection is as dead as a silent one, however
  // readily it answers PINGs. True when it was closed.
  bool close_if_stalled(Clock::time_point now) {
    if (!session_.send_blocked()) {
      stalled_since_.reset();
      return false;
    }
    const auto progress = session_.progress_frames_received();
    if (!stalled_since_ || progress != progress_at_stall_) {
      stalled_since_ = now;
      progress_at_stall_ = progress;
    }
    if (now < *stalled_since_ + stall_window_) {
      return false;
    }
    fail("The connection to " + authority_ + " was closed after the server left its calls " +
         "without flow-control window for " + duration_text(stall_window_));
    return true;
  }

  // --- liveness: PINGs while calls are open (see ChannelOptions) ---

  // PINGs sent since the server last sent HEADERS or DATA.
  std::uint64_t pings_without_data() const {
    return session_.stream_frames_received() == stream_frames_at_ping_ ? pings_without_data_ : 0;
  }

  // When the connection is next due for a look: the end of an outstanding PING's wait, or the
  // time to send the next PING; none while nothing is to be watched.
  std::optional<Clock::time_point> keepalive_due() const {
    auto due = ping_due();
    if (stalled_since_) {
      const auto stall_due = *stalled_since_ + stall_window_;
      due = due ? std::min(*due, stall_due) : stall_due;
    }
    return due;
  }

  std::optional<Clock::time_point> ping_due() const {
    if (ping_outstanding_) {
      // Bytes that keep coming show the connection alive even when the ACK queues behind them.
      return std::max(ping_sent_, last_received_) + ping_timeout_;
    }
    if (session_.open_streams() == 0) {
      return std::nullopt;
    }
    auto due = last_received_ + ping_after_silence_;
    if (pings_without_data() >= (call_started_since_ping_ ? kQuickPingsForACall : kQuickPings)) {
      due = std::max(due, ping_sent_ + ping_interval_without_data_);
    }
    return due;
  }

  // Sends the PING that is due, or gives the connection up when a PING went unanswered; then
  // waits for the next time due.
  void keep_alive() {
    if (closed_) {
      return;
    }
    const auto now = Clock::now();
    if (close_if_stalled(now)) {
      return;
    }
    auto due = ping_due();
    if (due && *due <= now) {
      if (ping_outstanding_) {
        fail("The connection to " + authority_ + " was closed after the server left a PING " +
             "unanswered for " + duration_text(ping_timeout_));
        return;
      }
      send_ping(now);
      if (closed_) {
        return;
      }
    }
    due = keepalive_due();
    if (due) {
      arm_keepalive(*due);
    }
  }

  void send_ping(Clock::time_point now) {
    pings_without_data_ = pings_without_data() + 1;
    stream_frames_at_ping_ = session_.stream_frames_received();
    ping_outstanding_ = true;
    call_started_since_ping_ = false;
    ping_sent_ = now;
    session_.ping(++ping_id_);
    flush();
  }

  // The timer fires at `due` at the latest; a look that comes early finds what is due then.
  void arm_keepalive(Clock::time_point due) {
    if (keepalive_armed_ && *keepalive_armed_ <= due) {
      return;
    }
    keepalive_armed_ = due;
    const auto generation = ++keepalive_generation_;
    keepalive_timer_.expires_at(due);
    keepalive_timer_.async_wait(
        [self = shared_from_this(), generation](boost::system::error_code ec) {
          if (ec || generation != self->keepalive_generation_) {
            return;
          }
          self->keepalive_armed_.reset();
          self->keep_alive();
        });
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    while (!self->closed_ && !self->output_.empty()) {
      // The two buffers take turns, so that neither is grown again from nothing for every write.
      auto& sending = self->sending_;
      sending.swap(self->output_);
      // TLS records are in the output already: both kinds go to the socket as they are.
      auto [ec, n] = co_await asio::async_write(self->socket(), asio::buffer(sending), kAsTuple);
      (void)n;
      sending.clear();
      if (sending.capacity() > kKeptWriteBuffer) {
        // A burst of reports leaves it megabytes long; an idle connection keeps little.
        std::string().swap(sending);
      }
      if (ec) {
        self->writing_ = false;
        self->fail("The connection to " + self->authority_ + " failed: " + ec.message());
        co_return;
      }
      self->take_output();
    }
    self->writing_ = false;
    self->close_if_done();
    co_return;
  }

  // Sends what the session has due, and closes the connection when it has nothing more to do.
  void flush() {
    if (closed_) {
      return;
    }
    take_output();
    if (!writing_ && !output_.empty()) {
      writing_ = true;
      asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
      return;
    }
    close_if_done();
  }

  void close_if_done() {
    if (closed_ || writing_ || !output_.empty() || !plain_output_.empty()) {
      return;
    }
    if (!session_.wants_read() && !session_.wants_write()) {
      const auto& error = session_.protocol_error();
      fail(error.empty() ? "The connection to " + authority_ + " was closed"
                         : "The connection to " + authority_ +
                               " was closed after an HTTP/2 error of the server: " + error);
    } else if (released_ && session_.open_streams() == 0) {
      fail("The connection to " + authority_ + " is no longer used");
    }
  }

  void fail(const std::string& text) {
    if (closed_) {
      return;
    }
    closed_ = true;
    end_text_ = text;
    note_unusable();
    keepalive_armed_.reset();
    keepalive_timer_.cancel();
    boost::system::error_code ignored;
    plain_.close(ignored);
    session_.fail_all(text);
  }

  tcp::socket& socket() { return plain_; }

  friend int output_bio_write(BIO* bio, const char* data, int size);

  // TLS on the connection's own buffers: its write side is a BIO that sends each record (or keeps
  // it in output_, see put_record), its read side one that takes from input_. TLS through a memory
  // BIO pair would copy every record twice more; and this way every result of TLS that wants the
  // other direction first (a write in the middle of the server's session ticket) is seen and waited
  // out here. False when the TLS object could not be made (out of memory).
  bool make_tls(asio::ssl::context& context);
  // The TLS handshake over the socket; an error text when it failed.
  static asio::awaitable<std::optional<std::string>> handshake(std::shared_ptr<Connection> self);

  Strand strand_;
  Http2Session session_;
  tcp::socket plain_;  // the socket, whether TLS runs over it or not
  SSL* ssl_ = nullptr;
  // With TLS: what was read from the socket, and how far TLS has taken it.
  std::vector<char> input_;
  std::size_t input_at_ = 0;
  std::size_t input_end_ = 0;
  std::string authority_;
  std::string plain_output_;  // with TLS: what the session handed out, before it is sealed
  std::string output_;        // the bytes for the socket
  std::string sending_;       // what write_loop has out, while it writes
  std::size_t largest_output_held_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool released_ = false;
  // Liveness.
  std::chrono::milliseconds ping_after_silence_;
  std::chrono::milliseconds ping_timeout_;
  std::chrono::milliseconds ping_interval_without_data_;
  asio::steady_timer keepalive_timer_;
  std::optional<Clock::time_point> keepalive_armed_;  // when the waiting timer fires
  std::uint64_t keepalive_generation_ = 0;
  Clock::time_point last_received_;
  std::uint64_t reads_ = 0;
  std::uint64_t ping_id_ = 0;  // the last PING's opaque data, and the number sent
  bool ping_outstanding_ = false;
  Clock::time_point ping_sent_;
  std::uint64_t pings_without_data_ = 0;
  std::uint64_t stream_frames_at_ping_ = 0;
  bool call_started_since_ping_ = false;
  // A call ran out its deadline with nothing received: no new calls here.
  bool suspect_ = false;
  // Calls held back by the server's flow-control window: since when, and the count of frames
  // that moved a call then.
  std::chrono::milliseconds stall_window_;
  std::optional<Clock::time_point> stalled_since_;
  std::uint64_t progress_at_stall_ = 0;
  std::optional<Clock::time_point> unusable_since_;
  std::string end_text_;
  std::function<void(std::vector<UnprocessedRequest>)> unprocessed_handler_;
  std::function<void()> unusable_handler_;
};

int output_bio_write(BIO* bio, const char* data, int size) {
  static_cast<Connection*>(::BIO_get_data(bio))->put_record(data, static_cast<std::size_t>(size));
  return size;
}

namespace {

long output_bio_ctrl(BIO*, int command, long, void*) {
  // Everything written is in the output already.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* output_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rpc output");
    ::BIO_meth_set_write(m, &output_bio_write);
    ::BIO_meth_set_ctrl(m, &output_bio_ctrl);
    return m;
  }();
  return method;
}

// The read side: the bytes read from the socket and not yet taken by TLS.
struct InputSpan {
  std::vector<char>* buffer;
  std::size_t* at;
  std::size_t* end;
};

int input_bio_read(BIO* bio, char* data, int size) {
  auto& input = *static_cast<InputSpan*>(::BIO_get_data(bio));
  const std::size_t n = std::min(static_cast<std::size_t>(size), *input.end - *input.at);
  if (n == 0) {
    // Nothing more for now: TLS says it wants to read, and the read loop brings more.
    ::BIO_set_retry_read(bio);
    return -1;
  }
  ::BIO_clear_retry_flags(bio);
  std::memcpy(data, input.buffer->data() + *input.at, n);
  *input.at += n;
  return static_cast<int>(n);
}

long input_bio_ctrl(BIO* bio, int command, long, void*) {
  if (command == BIO_CTRL_PENDING) {
    const auto& input = *static_cast<InputSpan*>(::BIO_get_data(bio));
    return static_cast<long>(*input.end - *input.at);
  }
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int input_bio_destroy(BIO* bio) {
  delete static_cast<InputSpan*>(::BIO_get_data(bio));
  ::BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* input_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rpc input");
    ::BIO_meth_set_read(m, &input_bio_read);
    ::BIO_meth_set_ctrl(m, &input_bio_ctrl);
    ::BIO_meth_set_destroy(m, &input_bio_destroy);
    return m;
  }();
  return method;
}

std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return ec.message();
}

}  // namespace

bool Connection::make_tls(asio::ssl::context& context) {
  ssl_ = ::SSL_new(context.native_handle());
  if (ssl_ == nullptr) return false;
  BIO* output = ::BIO_new(output_bio_method());
  BIO* input = ::BIO_new(input_bio_method());
  auto* span = new (std::nothrow) InputSpan{&input_, &input_at_, &input_end_};
  if (output == nullptr || input == nullptr || span == nullptr) {
    delete span;
    ::BIO_free(output);
    ::BIO_free(input);
    return false;
  }
  ::BIO_set_data(output, this);
  ::BIO_set_init(output, 1);
  ::BIO_set_data(input, span);
  ::BIO_set_init(input, 1);
  ::SSL_set_bio(ssl_, input, output);
  input_.resize(kTlsInputBuffer);
  // A write buffer given back after every record would be allocated again for the next one; the
  // bytes a write waits with may move between its tries.
  ::SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  ::SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ::SSL_set_connect_state(ssl_);
  return true;
}

asio::awaitable<std::optional<std::string>> Connection::handshake(
    std::shared_ptr<Connection> self) {
  using Out = std::optional<std::string>;
  for (;;) {
    ::ERR_clear_error();
    const int r = ::SSL_do_handshake(self->ssl_);
    const int error = r == 1 ? SSL_ERROR_NONE : ::SSL_get_error(self->ssl_, r);
    const auto failure =
        error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE
            ? boost::system::error_code()
            : tls_error();
    // What TLS wrote goes out first, an alert included.
    if (!self->output_.empty()) {
      auto [wec, n] =
          co_await asio::async_write(self->plain_, asio::buffer(self->output_), kAsTuple);
      (void)n;
      self->output_.clear();
      if (wec && !failure) co_return Out(wec.message());
    }
    if (failure) co_return Out(tls_failure_text(self->ssl_, failure));
    if (error == SSL_ERROR_NONE) co_return Out();
    if (error == SSL_ERROR_WANT_READ && self->input_at_ == self->input_end_) {
      self->input_at_ = self->input_end_ = 0;
      auto [rec, n] = co_await self->plain_.async_read_some(asio::buffer(self->input_), kAsTuple);
      if (rec) {
        co_return Out(rec == asio::error::eof
                          ? boost::system::error_code(asio::ssl::error::stream_truncated).message()
                          : rec.message());
      }
      self->input_end_ = n;
    }
  }
}

asio::awaitable<core::Result<std::shared_ptr<Connection>>> Connection::open(
    Strand strand, ChannelOptions options, std::function<void()> connected) {
  using Out = core::Result<std::shared_ptr<Connection>>;
  auto connection = std::make_shared<Connection>(strand, options);
  const std::string target = connection->authority_;
  const auto failed = [&](std::string reason) {
    return Out(
        core::unexpected(core::Error(std::move(reason)).context("could not connect to " + target)));
  };

  // The whole opening is bounded: the timer closes the socket, which ends the step under way.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer timer(strand, options.connect_timeout);
  timer.async_wait([connection, timed_out](boost::system::error_code ec) {
    if (!ec) {
      *timed_out = true;
      boost::system::error_code ignored;
      connection->plain_.close(ignored);
    }
  });

  // The name lookup cannot be closed by the timer, so it is given up at the same deadline.
  const std::string service = std::to_string(options.port);
  auto [rec, endpoints] = co_await net::resolve_name(
      options.host, service, {}, std::chrono::steady_clock::now() + options.connect_timeout);
  if (rec == asio::error::timed_out) co_return failed("connection timed out");
  if (rec) {
    co_return failed(rec.message());
  }
  auto [cec, endpoint] = co_await asio::async_connect(connection->plain_, endpoints, kAsTuple);
  (void)endpoint;
  if (cec || *timed_out) {
    co_return failed(*timed_out ? "connection timed out" : cec.message());
  }
  boost::system::error_code ignored;
  connection->plain_.set_option(tcp::no_delay(true), ignored);
  if (connected) connected();

  if (options.tls) {
    if (!connection->make_tls(*options.tls)) co_return failed("out of memory");
    SSL* ssl = connection->ssl_;
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    boost::system::error_code not_ip;
    asio::ip::make_address(options.host, not_ip);
    // A name the library could not take (a NUL in it, say) would leave the certificate's name
    // unchecked: the connection ends as a failed verification does.
    const bool name_set = not_ip ? SSL_set_tlsext_host_name(ssl, options.host.c_str()) == 1 &&
                                       X509_VERIFY_PARAM_set1_host(param, options.host.c_str(),
                                                                   options.host.size()) == 1
                                 : X509_VERIFY_PARAM_set1_ip_asc(param, options.host.c_str()) == 1;
    if (!name_set) {
      co_return failed(
          "TLS handshake failed: certificate verify failed: the server's name cannot be checked");
    }
    static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
    auto handshake_failure = co_await handshake(connection);
    if (handshake_failure || *timed_out) {
      co_return failed(*timed_out ? "connection timed out"
                                  : "TLS handshake failed: " + *handshake_failure);
    }
    const unsigned char* selected = nullptr;
    unsigned int selected_length = 0;
    SSL_get0_alpn_selected(ssl, &selected, &selected_length);
    if (std::string_view(reinterpret_cast<const char*>(selected), selected ? selected_length : 0) !=
        "h2") {
      co_return failed("the server did not agree to HTTP/2 (ALPN \"h2\")");
    }
  }
  timer.cancel();
  co_return Out(std::move(connection));
}

// --- calls -----------------------------------------------------------------------------------

enum class CallKind { Unary, ServerStreaming };

// One call, on the channel's strand from start to end. It hears its answer as the observer of
// its stream, and hands it to whoever waits.
class Call final : public CallObserver, public std::enable_shared_from_this<Call> {
 public:
  using UnarySignature = void(UnaryResult);
  using HeadSignature = void(std::optional<Status>);  // none: the head was accepted
  using ItemSignature = void(boost::system::error_code, std::optional<StreamItem>);

  Call(Strand strand, CallKind kind) : strand_(strand), kind_(kind), timer_(strand) {}

  const Strand& strand() const { return strand_; }

  void wait_unary(Waiter<UnarySignature> waiter) { unary_waiter_.emplace(std::move(waiter)); }
  void wait_head(Waiter<HeadSignature> waiter) { head_waiter_.emplace(std::move(waiter)); }

  void wait_item(Waiter<ItemSignature> waiter) {
    if (!items_.empty() || ended_) {
      std::optional<StreamItem> item;
      if (!items_.empty()) {
        item.emplace(std::move(items_.front()));
        items_.pop_front();
      }
      complete(std::move(waiter), boost::system::error_code(), std::move(item));
      return;
    }
    item_waiter_.emplace(std::move(waiter));
  }

  // The reader stopped waiting; the stream goes on.
  void cancel_item_wait() {
    if (item_waiter_) {
      auto waiter = std::move(*item_waiter_);
      item_waiter_.reset();
      complete(std::move(waiter), boost::system::error_code(asio::error::operation_aborted),
               std::optional<StreamItem>());
    }
  }

  void start_deadline(std::chrono::steady_clock::time_point deadline) {
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->finished_) {
        if (auto connection = self->connection_.lock()) {
          connection->deadline_passed(self->reads_at_start_);
        }
        self->end_here(make_status(StatusCode::DeadlineExceeded, "Deadline exceeded"));
      }
    });
  }

  // The stream is open on `connection`.
  void attach(const std::shared_ptr<Connection>& connection, std::int32_t stream_id) {
    connection_ = connection;
    stream_id_ = stream_id;
    reads_at_start_ = connection->reads();
  }

  bool finished() const { return finished_; }
  // The call goes out a second time, after the server did not process it; at most once.
  bool retried() const { return retried_; }
  void mark_retried() { retried_ = true; }

  // Ends the call from this side (deadline, cancellation, no connection): the stream is reset.
  void end_here(Status status) {
    if (finished_) {
      return;
    }
    // A call that ends after its head carries the head's headers, as a status of the server would.
    status.metadata = head_;
    finish(std::move(status));
    reset_stream();
  }

  // The stream's owner is gone: nothing waits for the answer any more.
  void abandon() {
    if (finished_) {
      return;
    }
    finished_ = true;
    timer_.cancel();
    reset_stream();
  }

  void on_head(const Metadata& metadata) override {
    head_ = metadata;
    if (kind_ == CallKind::ServerStreaming && head_waiter_) {
      auto waiter = std::move(*head_waiter_);
      head_waiter_.reset();
      complete(std::move(waiter), std::optional<Status>());
    }
  }

  void on_message(std::string message) override {
    if (finished_) {
      return;
    }
    if (kind_ == CallKind::Unary) {
      // Messages after the first are read and dropped.
      if (!first_) {
        first_ = std::move(message);
      }
      return;
    }
    push(StreamItem(std::move(message)));
  }

  void on_end(Status status) override {
    if (finished_) {
      return;
    }
    connection_.reset();
    finish(std::move(status));
  }

 private:
  void reset_stream() {
    if (auto connection = connection_.lock()) {
      connection->cancel(stream_id_);
    }
    connection_.reset();
  }

  void finish(Status status) {
    finished_ = true;
    timer_.cancel();
    if (kind_ == CallKind::Unary) {
      if (!unary_waiter_) {
        return;
      }
      auto waiter = std::move(*unary_waiter_);
      unary_waiter_.reset();
      if (status.code != StatusCode::Ok) {
        complete(std::move(waiter), UnaryResult(core::unexpected(std::move(status))));
      } else if (!first_) {
        complete(
            std::move(waiter),
            UnaryResult(core::unexpected(make_status(
                StatusCode::Internal, "Missing response message.", std::move(status.metadata)))));
      } else {
        complete(std::move(waiter),
                 UnaryResult(UnaryResponse{std::move(status.metadata), std::move(*first_)}));
      }
      return;
    }
    if (head_waiter_) {
      // The call failed before its head was accepted.
      auto waiter = std::move(*head_waiter_);
      head_waiter_.reset();
      complete(std::move(waiter), std::optional<Status>(std::move(status)));
      ended_ = true;
      return;
    }
    if (status.code != StatusCode::Ok) {
      push(StreamItem(core::unexpected(std::move(status))));
    }
    ended_ = true;
    if (item_waiter_ && items_.empty()) {
      auto waiter = std::move(*item_waiter_);
      item_waiter_.reset();
      complete(std::move(waiter), boost::system::error_code(), std::optional<StreamItem>());
    }
  }

  void push(StreamItem item) {
    if (item_waiter_) {
      auto waiter = std::move(*item_waiter_);
      item_waiter_.reset();
      complete(std::move(waiter), boost::system::error_code(),
               std::optional<StreamItem>(std::move(item)));
      return;
    }
    items_.push_back(std::move(item));
  }

  Strand strand_;
  CallKind kind_;
  asio::steady_timer timer_;
  // Weak: the connection holds the call as its stream's observer.
  std::weak_ptr<Connection> connection_;
  std::int32_t stream_id_ = 0;
  std::uint64_t reads_at_start_ = 0;
  bool finished_ = false;
  bool retried_ = false;
  Metadata head_;
  // Unary.
  std::optional<std::string> first_;
  std::optional<Waiter<UnarySignature>> unary_waiter_;
  // Server streaming.
  std::optional<Waiter<HeadSignature>> head_waiter_;
  std::deque<StreamItem> items_;
  bool ended_ = false;
  std::optional<Waiter<ItemSignature>> item_waiter_;
};

// --- the channel's shared state ----------------------------------------------------------------

struct ChannelState : std::enable_shared_from_this<ChannelState> {
  using ConnectionResult = core::Result<std::shared_ptr<Connection>>;

  ChannelState(asio::any_io_executor executor, ChannelOptions o)
      : strand(asio::make_strand(executor)),
        options(std::move(o)),
        authority(options.host + ":" + std::to_string(options.port)),
        scheme(options.tls ? "https" : "http") {}

  ~ChannelState() {
    if (connection) {
      asio::post(strand, [connection = std::move(connection)] { connection->release(); });
    }
  }

  // Hands `use` the open connection, opening one first when there is none (or it broke), unless
  // the back-off holds: then the last failure, at once. A `retry` opens a connection regardless.
  // On the strand.
  void acquire(std::function<void(const ConnectionResult&)> use, bool retry = false) {
    if (connection && connection->usable()) {
      use(ConnectionResult(connection));
      return;
    }
    if (connection) {
      // Draining after GOAWAY, or broken: its streams finish on it; new calls go elsewhere.
      note_end(*connection);
      connection->release();
      connection.reset();
    }
    if (dialing != Dialing::kDial && !retry && last_failure && Clock::now() < next_dial_at) {
      probe();
      use(ConnectionResult(core::unexpected(*last_failure)));
      return;
    }
    waiting.push_back(std::move(use));
    if (dialing == Dialing::kProbe) {
      // The probe under way is the dial now: it goes on past TCP whatever it finds.
      dialing = Dialing::kDial;
    } else if (dialing == Dialing::kNone) {
      dialing = Dialing::kDial;
      asio::co_spawn(strand, connect(shared_from_this()), asio::detached);
    }
  }

  // The back-off holds after a server that could not be reached at all (no TCP connection): a call
  // that needs it meanwhile tries TCP once more (no more often than kProbeGap), and a server that
  // accepts it is dialled whole at once, so that the calls after it are served as soon as the
  // server is back rather than when the back-off ends. A server that was reached but failed
  // (TLS, an HTTP/2 fault, a GOAWAY before serving) is dialled only when the back-off allows.
  void probe() {
    const auto now = Clock::now();
    if (dialing != Dialing::kNone || last_failure_reached_server ||
        (last_probe && now < *last_probe + kProbeGap)) {
      return;
    }
    last_probe = now;
    dialing = Dialing::kProbe;
    asio::co_spawn(strand, connect(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> connect(std::shared_ptr<ChannelState> self) {
    bool reached = false;
    auto opening = Connection::open(self->strand, self->options, [&reached, self] {
      reached = true;
      // The server takes connections again: calls from now on wait for this one.
      self->dialing = Dialing::kDial;
    });
    auto opened = co_await std::move(opening);
    const bool probe_only = self->dialing == Dialing::kProbe;
    self->dialing = Dialing::kNone;
    if (probe_only) {
      // Still no TCP, and nothing waits: the back-off goes on as it was.
      co_return;
    }
    if (opened) {
      ++self->connections_opened;
      self->connection = *opened;
      std::weak_ptr<ChannelState> weak = self;
      self->usable_connection.store(opened->get(), std::memory_order_release);
      self->connection->on_unusable([weak, ended = opened->get()] {
        if (auto state = weak.lock()) {
          const Connection* expected = ended;
          state->usable_connection.compare_exchange_strong(expected, nullptr);
        }
      });
      self->connection->on_unprocessed([weak](std::vector<UnprocessedRequest> unprocessed) {
        auto state = weak.lock();
        for (auto& item : unprocessed) {
          auto call = std::static_pointer_cast<Call>(item.observer);
          if (state) {
            state->retry(std::move(call), std::move(item.request));
          } else {
            // Every copy of the channel is gone: there is nowhere to send it again.
            call->end_here(make_status(StatusCode::Unavailable,
                                       "The server did not process the call, and the channel "
                                       "that would send it again is gone"));
          }
        }
      });
      self->connection->start();
    } else {
      self->note_failure(Clock::now(), opened.error(), reached);
    }
    auto waiting = std::move(self->waiting);
    self->waiting.clear();
    for (auto& use : waiting) {
      use(opened);
    }
    co_return;
  }

  // A connection that no longer takes calls: one that served ends a series of failures, one that
  // never did adds to it.
  void note_end(const Connection& ended) {
    if (ended.served()) {
      failures = 0;
      last_failure.reset();
      return;
    }
    note_failure(ended.unusable_since(),
                 core::Error(ended.end_text()).context("could not connect to " + authority), true);
  }

  void note_failure(Clock::time_point at, core::Error error, bool reached_server) {
    ++failures;
    // initial × 1.6^(failures - 1), up to the cap.
    double delay = static_cast<double>(options.reconnect_backoff_initial.count());
    const auto cap = static_cast<double>(options.reconnect_backoff_max.count());
    for (std::size_t i = 1; i < failures && delay < cap; ++i) delay *= 1.6;
    next_dial_at = at + std::chrono::milliseconds(static_cast<std::int64_t>(std::min(delay, cap)));
    last_failure = std::move(error);
    last_failure_reached_server = reached_server;
  }

  // Sends a request the server did not process once more, on whatever connection is open by
  // now (a new one after GOAWAY).
  void retry(std::shared_ptr<Call> call, StreamRequest request) {
    if (call->finished()) {
      return;
    }
    call->mark_retried();
    auto stream = std::make_shared<StreamRequest>(std::move(request));
    acquire(
        [call, stream](const ConnectionResult& connection) { submit(call, stream, connection); },
        true);
  }

  static void submit(const std::shared_ptr<Call>& call,
                     const std::shared_ptr<StreamRequest>& stream,
                     const ConnectionResult& connection) {
    if (call->finished()) {
      return;
    }
    if (!connection) {
      call->end_here(make_status(StatusCode::Unavailable, connection.error().failure_line()));
      return;
    }
    // Submitted once per attempt: the request's bytes move into the stream.
    submit_to(call, std::move(*stream), *connection);
  }

  static void submit_to(const std::shared_ptr<Call>& call, StreamRequest stream,
                        const std::shared_ptr<Connection>& connection) {
    auto id = connection->submit(std::move(stream), call, !call->retried());
    if (!id) {
      call->end_here(std::move(id).error());
      return;
    }
    call->attach(connection, *id);
  }

  void start_call(std::shared_ptr<Call> call, CallRequest request) {
    if (auto timeout = request.metadata.get("grpc-timeout")) {
      if (auto parsed = parse_grpc_timeout(*timeout)) {
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(*parsed);
        request.deadline = request.deadline ? std::min(*request.deadline, deadline) : deadline;
      }
    }
    if (request.deadline) {
      call->start_deadline(*request.deadline);
    }
    StreamRequest stream{
        scheme, authority, std::move(request.path), std::move(request.metadata),
        request.message_framed ? std::move(request.message) : frame_message(request.message)};
    if (connection && connection->usable()) {
      // The usual case: the open connection takes the request as it is.
      submit_to(call, std::move(stream), connection);
      return;
    }
    auto shared = std::make_shared<StreamRequest>(std::move(stream));
    acquire(
        [call, shared](const ConnectionResult& connection) { submit(call, shared, connection); });
  }

  Strand strand;
  ChannelOptions options;
  std::string authority;
  std::string scheme;
  std::shared_ptr<Connection> connection;
  // The connection while it takes calls, for ready() from any thread: set and cleared on the
  // strand, only compared off it.
  std::atomic<const Connection*> usable_connection{nullptr};
  // A dial under way; a probe is one that nothing waits for until the server accepts TCP.
  enum class Dialing { kNone, kProbe, kDial };
  Dialing dialing = Dialing::kNone;
  std::vector<std::function<void(const ConnectionResult&)>> waiting;
  std::size_t connections_opened = 0;
  // The back-off: failures in a row, the last one's error, and when a connection may be opened.
  std::size_t failures = 0;
  std::optional<core::Error> last_failure;
  Clock::time_point next_dial_at;
  // Whether the last failure got as far as a TCP connection, and when a call last tried TCP
  // during the back-off.
  bool last_failure_reached_server = false;
  std::optional<Clock::time_point> last_probe;
};

// Cancelling a wait ends the call here: its stream is reset.
template <class Handler>
void cancel_call_on_signal(Handler& handler, const std::shared_ptr<Call>& call) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([call](asio::cancellation_type) {
      asio::dispatch(call->strand(), [call] {
        call->end_here(make_status(StatusCode::Cancelled, "The call was cancelled"));
      });
    });
  }
}

asio::awaitable<UnaryResult> run_unary(std::shared_ptr<ChannelState> state, CallRequest request) {
  auto call = std::make_shared<Call>(state->strand, CallKind::Unary);
  auto fallback = co_await asio::this_coro::executor;
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(UnaryResult)>(
      [&](auto handler) {
        auto waiter = make_waiter<void(UnaryResult)>(std::move(handler), fallback);
        cancel_call_on_signal(waiter.handler, call);
        asio::dispatch(state->strand, [state, call, waiter = std::move(waiter),
                                       request = std::move(request)]() mutable {
          call->wait_unary(std::move(waiter));
          state->start_call(call, std::move(request));
        });
      },
      asio::use_awaitable);
  co_return UnaryResult(std::move(result));
}

asio::awaitable<StreamResult> run_server_streaming(std::shared_ptr<ChannelState> state,
                                                   CallRequest request) {
  auto call = std::make_shared<Call>(state->strand, CallKind::ServerStreaming);
  // From here on, the stream owns the call: leaving this frame early resets the stream.
  ServerStream stream(call);
  auto fallback = co_await asio::this_coro::executor;
  auto failure =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<Status>)>(
          [&](auto handler) {
            auto waiter = make_waiter<void(std::optional<Status>)>(std::move(handler), fallback);
            cancel_call_on_signal(waiter.handler, call);
            asio::dispatch(state->strand, [state, call, waiter = std::move(waiter),
                                           request = std::move(request)]() mutable {
              call->wait_head(std::move(waiter));
              state->start_call(call, std::move(request));
            });
          },
          asio::use_awaitable);
  if (failure) {
    co_return StreamResult(core::unexpected(std::move(*failure)));
  }
  co_return StreamResult(std::move(stream));
}

asio::awaitable<std::optional<StreamItem>> next_item(std::shared_ptr<Call> call) {
  if (!call) {
    co_return std::optional<StreamItem>();
  }
  auto fallback = co_await asio::this_coro::executor;
  auto item =
      co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                    void(boost::system::error_code, std::optional<StreamItem>)>(
          [&](auto handler) {
            auto waiter = make_waiter<Call::ItemSignature>(std::move(handler), fallback);
            auto slot = asio::get_associated_cancellation_slot(waiter.handler);
            if (slot.is_connected()) {
              slot.assign([call](asio::cancellation_type) {
                asio::dispatch(call->strand(), [call] { call->cancel_item_wait(); });
              });
            }
            asio::dispatch(call->strand(), [call, waiter = std::move(waiter)]() mutable {
              call->wait_item(std::move(waiter));
            });
          },
          asio::use_awaitable);
  co_return std::optional<StreamItem>(std::move(item));
}

}  // namespace detail

// --- public faces ------------------------------------------------------------------------------

ServerStream::ServerStream(std::shared_ptr<detail::Call> call) : call_(std::move(call)) {}

ServerStream& ServerStream::operator=(ServerStream&& other) noexcept {
  if (this != &other) {
    release();
    call_ = std::move(other.call_);
  }
  return *this;
}

ServerStream::~ServerStream() { release(); }

void ServerStream::release() {
  if (call_) {
    auto call = std::move(call_);
    asio::dispatch(call->strand(), [call] { call->abandon(); });
  }
}

asio::awaitable<std::optional<StreamItem>> ServerStream::next() { return detail::next_item(call_); }

Channel::Channel(asio::any_io_executor executor, ChannelOptions options)
    : state_(std::make_shared<detail::ChannelState>(std::move(executor), std::move(options))) {}

const std::string& Channel::authority() const { return state_->authority; }

asio::awaitable<core::Result<void>> Channel::ready() const {
  auto state = state_;
  if (state->usable_connection.load(std::memory_order_acquire) != nullptr) {
    // Open and taking calls: nothing to wait for on the strand.
    co_return core::Result<void>();
  }
  auto fallback = co_await asio::this_coro::executor;
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(core::Result<void>)>(
          [&](auto handler) {
            auto waiter =
                detail::make_waiter<void(core::Result<void>)>(std::move(handler), fallback);
            asio::dispatch(state->strand, [state, waiter = std::move(waiter)]() mutable {
              auto shared =
                  std::make_shared<detail::Waiter<void(core::Result<void>)>>(std::move(waiter));
              state->acquire([shared](const detail::ChannelState::ConnectionResult& connection) {
                detail::complete(std::move(*shared),
                                 connection
                                     ? core::Result<void>()
                                     : core::Result<void>(core::unexpected(connection.error())));
              });
            });
          },
          asio::use_awaitable);
  co_return core::Result<void>(std::move(result));
}

asio::awaitable<UnaryResult> Channel::unary(CallRequest&& request) const {
  return detail::run_unary(state_, std::move(request));
}

asio::awaitable<StreamResult> Channel::server_streaming(CallRequest&& request) const {
  return detail::run_server_streaming(state_, std::move(request));
}

asio::awaitable<ChannelStats> Channel::stats() const {
  auto state = state_;
  auto fallback = co_await asio::this_coro::executor;
  auto stats = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(ChannelStats)>(
      [&](auto handler) {
        auto waiter = detail::make_waiter<void(ChannelStats)>(std::move(handler), fallback);
        asio::dispatch(state->strand, [state, waiter = std::move(waiter)]() mutable {
          ChannelStats out;
          out.connections_opened = state->connections_opened;
          out.open_streams = state->connection ? state->connection->open_streams() : 0;
          out.pings_sent = state->connection ? state->connection->pings_sent() : 0;
          out.largest_output_held =
              state->connection ? state->connection->largest_output_held() : 0;
          detail::complete(std::move(waiter), out);
        });
      },
      asio::use_awaitable);
  co_return ChannelStats(stats);
}

}  // namespace kestro::rpc
