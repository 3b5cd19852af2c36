#include "kestro/testing/rpc/raw_http2_peer.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kestro::testing::rpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

void put_frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::int32_t stream_id,
               std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put_u32(out, static_cast<std::uint32_t>(stream_id) & 0x7fffffffU);
  out.append(payload);
}

}  // namespace

std::optional<std::string> PeerRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

struct RawHttp2Peer::State {
  State(Responder r, PeerOptions o) : responder(std::move(r)), options(o) {}

  Responder responder;
  PeerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<PeerRequest> requests;
  std::vector<std::pair<std::int32_t, std::uint32_t>> resets;
  int connections = 0;
  int pings = 0;
  int streams_opened = 0;
};

namespace {

// One accepted connection: nghttp2 reads the client's frames; the script writes the answers.
class PeerConnection final : public PeerWriter {
 public:
  PeerConnection(RawHttp2Peer::State& state, tcp::socket socket, int number)
      : state_(state), socket_(std::move(socket)), number_(number), ping_timer_(state.io) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    const bool closed_window = number <= state.options.closed_window_connections;
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    if (closed_window) nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry no_window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, closed_window ? &no_window : nullptr,
                            closed_window ? 1 : 0);
    nghttp2_hd_deflate_new(&deflater_, 4096);
  }
  ~PeerConnection() override {
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_session_del(session_);
  }

  static asio::awaitable<void> serve(std::shared_ptr<PeerConnection> self) {
    std::array<char, 16384> buffer{};
    self->take_session_output();
    co_await self->send();
    if (self->state_.options.ping_every) {
      asio::co_spawn(self->state_.io, ping_loop(self), asio::detached);
    }
    while (!self->closing_) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(buffer), kAsTuple);
      if (ec) break;
      if (nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(buffer.data()),
                                   n) < 0) {
        break;
      }
      self->take_session_output();
      co_await self->send();
    }
    self->closing_ = true;
    self->ping_timer_.cancel();
    boost::system::error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
  }

  static asio::awaitable<void> ping_loop(std::shared_ptr<PeerConnection> self) {
    std::uint64_t count = 0;
    while (!self->closing_) {
      self->ping_timer_.expires_after(*self->state_.options.ping_every);
      auto [ec] = co_await self->ping_timer_.async_wait(kAsTuple);
      if (ec || self->closing_) break;
      std::string opaque(8, '\0');
      opaque[7] = static_cast<char>(++count);
      put_frame(self->out_, 0x6, 0, 0, opaque);
      co_await self->send();
    }
  }

  void headers(std::int32_t stream_id, const Fields& fields, bool end_stream) override {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                               name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    const auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(block.data()),
                                         block.size(), nva.data(), nva.size());
    block.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    // A block past the default frame size goes on in CONTINUATION frames.
    std::string_view rest = block;
    bool first = true;
    do {
      const auto chunk = rest.substr(0, 16384);
      rest.remove_prefix(chunk.size());
      const auto flags =
          static_cast<std::uint8_t>((rest.empty() ? 0x4 : 0) | (first && end_stream ? 0x1 : 0));
      put_frame(out_, first ? 0x1 : 0x9, flags, stream_id, chunk);
      first = false;
    } while (!rest.empty());
  }

  void data(std::int32_t stream_id, std::string_view bytes, bool end_stream) override {
    do {
      const auto chunk = bytes.substr(0, 16384);
      bytes.remove_prefix(chunk.size());
      put_frame(out_, 0x0, (end_stream && bytes.empty()) ? 0x1 : 0, stream_id, chunk);
    } while (!bytes.empty());
  }

  void reset(std::int32_t stream_id, std::uint32_t code) override {
    std::string payload;
    put_u32(payload, code);
    put_frame(out_, 0x3, 0, stream_id, payload);
  }

  void goaway(std::int32_t last_stream_id, std::uint32_t code) override {
    std::string payload;
    put_u32(payload, static_cast<std::uint32_t>(last_stream_id));
    put_u32(payload, code);
    put_frame(out_, 0x7, 0, 0, payload);
  }

  void close() override { closing_ = true; }

 private:
  static PeerConnection& self(void* p) { return *static_cast<PeerConnection*>(p); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* p) {
    self(p).pending_[frame->hd.stream_id].headers.emplace_back(
        std::string(reinterpret_cast<const char*>(name), namelen),
        std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* p) {
    self(p).pending_[stream_id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    auto& c = self(p);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      std::lock_guard lock(c.state_.mutex);
      ++c.state_.streams_opened;
      c.state_.changed.notify_all();
    }
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      std::lock_guard lock(c.state_.mutex);
      ++c.state_.pings;
      return 0;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      std::lock_guard lock(c.state_.mutex);
      c.state_.resets.emplace_back(frame->hd.stream_id, frame->rst_stream.error_code);
      c.state_.changed.notify_all();
      return 0;
    }
    const bool request_end =
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!request_end) {
      return 0;
    }
    PeerRequest request = std::move(c.pending_[frame->hd.stream_id]);
    c.pending_.erase(frame->hd.stream_id);
    request.connection = c.number_;
    request.stream_id = frame->hd.stream_id;
    {
      std::lock_guard lock(c.state_.mutex);
      c.state_.requests.push_back(request);
      c.state_.changed.notify_all();
    }
    // What nghttp2 owes the client (SETTINGS, its ACK, window updates) goes out first.
    c.take_session_output();
    c.state_.responder(request, c);
    return 0;
  }

  void take_session_output() {
    for (;;) {
      const uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }

  // One writer at a time: a send that comes while another writes leaves its bytes to it.
  asio::awaitable<void> send() {
    if (writing_) co_return;
    writing_ = true;
    while (!out_.empty()) {
      std::string sending = std::move(out_);
      out_.clear();
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending), kAsTuple);
      (void)n;
      if (ec) break;
    }
    writing_ = false;
  }

  RawHttp2Peer::State& state_;
  tcp::socket socket_;
  int number_;
  nghttp2_session* session_ = nullptr;
  nghttp2_hd_deflater* deflater_ = nullptr;
  std::map<std::int32_t, PeerRequest> pending_;
  std::string out_;
  bool writing_ = false;
  bool closing_ = false;
  asio::steady_timer ping_timer_;
};

asio::awaitable<void> accept_loop(RawHttp2Peer::State& state) {
  for (;;) {
    auto [ec, socket] = co_await state.acceptor.async_accept(kAsTuple);
    if (ec) co_return;
    int number;
    {
      std::lock_guard lock(state.mutex);
      number = ++state.connections;
    }
    auto connection = std::make_shared<PeerConnection>(state, std::move(socket), number);
    asio::co_spawn(state.io, PeerConnection::serve(connection), asio::detached);
  }
}

}  // namespace

RawHttp2Peer::RawHttp2Peer(Responder responder, PeerOptions options)
    : state_(std::make_shared<State>(std::move(responder), options)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(state_->io, accept_loop(*state_), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

RawHttp2Peer::~RawHttp2Peer() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t RawHttp2Peer::port() const { return state_->acceptor.local_endpoint().port(); }

std::vector<PeerRequest> RawHttp2Peer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::pair<std::int32_t, std::uint32_t>> RawHttp2Peer::resets() const {
  std::lock_guard lock(state_->mutex);
  return state_->resets;
}

int RawHttp2Peer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

int RawHttp2Peer::pings() const {
  std::lock_guard lock(state_->mutex);
  return state_->pings;
}

int RawHttp2Peer::streams_opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams_opened;
}

bool RawHttp2Peer::wait_for_resets(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->resets.size() >= count; });
}

std::string grpc_message_frame(std::string_view message) {
  std::string out(1, '\0');
  put_u32(out, static_cast<std::uint32_t>(message.size()));
  out.append(message);
  return out;
}

Fields grpc_head(Fields extra) {
  Fields out{{":status", "200"}, {"content-type", "application/grpc"}};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

Fields grpc_trailers(int code, std::string message, Fields extra) {
  Fields out{{"grpc-status", std::to_string(code)}};
  if (!message.empty()) out.emplace_back("grpc-message", std::move(message));
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace kestro::testing::rpc
