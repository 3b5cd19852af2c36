#pragma once
// The one byte stream that the engine serves and forwards over: a client workload's TCP
// connection, a server workload's TCP or TLS connection (with per-operation time limits), the
// decrypted side of a client workload's TLS inside a tunnel, and, for tunnels, bytes that were read
// ahead of the stream and must come first.
//
// It is an Asio AsyncReadStream and AsyncWriteStream, so Beast reads and writes it directly. A
// stream is used by one task at a time.
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kestro/proxy/protocols/shared/tls_server_stream.hpp"
#include "kestro/proxy/protocols/shared/worker_executor.hpp"

namespace kestro::proxy::protocols::shared {

namespace asio = boost::asio;

// TCP keepalive for a connection that may rightly stay silent for long, a tunnel: the kernel asks
// a peer that sent nothing for `idle` whether it is still there, then every `interval`, and ends
// the connection after `probes` unanswered questions. Without it a peer that vanished without a
// FIN (a host that lost power, a NAT entry that expired) holds the connection's descriptors for
// ever.
struct TcpKeepalive {
  // Quiet for this long: the peer is asked. Ten minutes: a probe costs a silent tunnel one small
  // segment each way per ten minutes, which thousands of tunnels bear easily.
  std::chrono::seconds idle{600};
  // Between unanswered probes: enough for a lost probe to be retried within a few round trips of
  // any sane path.
  std::chrono::seconds interval{60};
  // Unanswered probes after which the connection fails: a dead peer is let go 15 minutes after
  // its last word (600 s + 5 × 60 s), while a path that drops a few probes is not cut.
  int probes = 5;
};

// The keepalive of both sockets of a tunnel.
inline constexpr TcpKeepalive kTunnelKeepalive{};

// Turns keepalive probes on for `socket` with `keepalive`'s timing. The first failure, if any
// (the socket stays usable either way; only its liveness check is missing).
boost::system::error_code set_tcp_keepalive(WorkerSocket& socket,
                                            const TcpKeepalive& keepalive = kTunnelKeepalive);
boost::system::error_code set_tcp_keepalive(asio::ip::tcp::socket& socket,
                                            const TcpKeepalive& keepalive = kTunnelKeepalive);

class ProxyStream {
 public:
  // The worker's own: a stream never leaves its worker.
  using executor_type = WorkerExecutor;
  using TcpSocket = WorkerSocket;
  // A connection to a server workload: Beast's stream gives each read and write its own limit.
  using TimedTcp = boost::beast::basic_stream<asio::ip::tcp, WorkerExecutor>;
  using TimedTls = asio::ssl::stream<TimedTcp>;
  // The decrypted side of a client workload's TLS.
  using TlsServer = TlsServerStream;

  explicit ProxyStream(TcpSocket socket) : stream_(std::move(socket)) {}
  // A connection made on another executor moves to its io_context's own (see to_worker_socket).
  explicit ProxyStream(asio::ip::tcp::socket socket)
      : stream_(to_worker_socket(std::move(socket))) {}
  explicit ProxyStream(TimedTcp stream) : stream_(std::move(stream)) {}
  explicit ProxyStream(std::unique_ptr<TimedTls> stream) : stream_(std::move(stream)) {}
  explicit ProxyStream(std::unique_ptr<TlsServerStream> stream) : stream_(std::move(stream)) {}
  ProxyStream(ProxyStream&&) noexcept = default;
  // A timed stream cannot be assigned to, so neither can this.
  ProxyStream& operator=(ProxyStream&&) = delete;

  executor_type get_executor();

  // Whatever must live exactly as long as the client workload's connection, such as the
  // listener's count of open connections. It moves with the stream, into the layer that takes
  // the transport over (a decrypted tunnel), and is let go when the last of them is destroyed:
  // the connection's end, whichever task ends it.
  using ConnectionGuard = std::shared_ptr<const void>;
  void hold_with_connection(ConnectionGuard guard) { guard_ = std::move(guard); }

  // A plain TCP connection, the bytes read ahead of it that nobody has taken yet, and the
  // connection's guard.
  struct PlainTransport {
    TcpSocket socket;
    std::string read_ahead;
    ConnectionGuard guard;
  };
  // Takes the TCP connection and the unread read-ahead bytes out of a plain stream, so that
  // another layer (the TLS server of a decrypted tunnel) can run over the same connection; this
  // stream is left closed. None for a TLS stream, which is left as it was.
  std::optional<PlainTransport> release_plain_transport();

  // Bytes that were read from this stream's transport by somebody else and belong before
  // anything still unread there. They are delivered first, in order.
  void push_front(std::string_view bytes);

  // Copies the bytes that are already available (read ahead, decrypted and pending, or in the
  // socket's receive buffer) into `out`, without waiting. 0 means none are there now; an error
  // or the end of the stream shows in `ec`.
  std::size_t read_available(asio::mutable_buffer out, boost::system::error_code& ec);

  // Whether bytes are in hand above the transport (read ahead, or decrypted or received by TLS
  // and not read yet): a read finds them without waiting for the socket.
  bool has_buffered_input() const;

  // Completes when a read would find data (or the end of the stream, or an error) without taking
  // any buffer while it waits.
  asio::awaitable<boost::system::error_code> wait_readable();

  // Turns TCP keepalive on for the stream's transport (see set_tcp_keepalive).
  boost::system::error_code set_keepalive(const TcpKeepalive& keepalive = kTunnelKeepalive) {
    return set_tcp_keepalive(socket(), keepalive);
  }

  // The limit of each following read and write of a server-workload stream; a client workload's
  // stream has none, and ignores these.
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();

  // The same as a plain asynchronous operation, for code that keeps no coroutine frame while it
  // waits: completes with an error code only. Bytes read ahead or already decrypted are not
  // looked at; read_available() finds those.
  template <class Token>
  auto async_wait_transport_readable(Token&& token) {
    return socket().async_wait(TcpSocket::wait_read, std::forward<Token>(token));
  }

  // Completes when the transport has something to read, looking at its first byte without taking
  // it (MSG_PEEK): with 1 when data waits (it stays there for the next read), with eof when the
  // peer has ended its sending side, or with the error of a reset connection. An end that came
  // before the call is not missed. Bytes read ahead or already decrypted are not looked at;
  // has_buffered_input() tells of those.
  //
  // It waits for readiness and then looks, rather than receiving with MSG_PEEK: a receive that
  // finds the end of the stream tells the reactor that the socket is drained, and the reactor
  // then lets the next read wait for a readiness edge that has already passed, so a read after
  // the look would never learn of an end it had only looked at.
  template <class Token>
  auto async_peek_transport(char& byte, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        PeekTransport{&socket(), &byte}, token, socket());
  }
  // Shuts the sending direction down (TLS close_notify first, without waiting for the peer's).
  asio::awaitable<void> shutdown_send();
  // Ends the sending direction of the TCP transport at once; no TLS close_notify.
  void shutdown_transport_send();
  // Closes the transport; pending operations complete with operation_aborted. Idempotent.
  void close();
  bool is_open() const;

  std::optional<asio::ip::tcp::endpoint> remote_endpoint() const;
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const;

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (ahead_offset_ < ahead_.size()) {
            const std::size_t n = take_ahead(buffers);
            auto executor = asio::get_associated_executor(handler, get_executor());
            asio::post(executor, asio::append(std::move(handler), boost::system::error_code{}, n));
            return;
          }
          std::visit([&](auto& s) { deref(s).async_read_some(buffers, std::move(handler)); },
                     stream_);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          std::visit([&](auto& s) { deref(s).async_write_some(buffers, std::move(handler)); },
                     stream_);
        },
        token, buffers);
  }

 private:
  template <class T>
  static T& deref(T& value) {
    return value;
  }
  template <class T>
  static T& deref(std::unique_ptr<T>& value) {
    return *value;
  }
  template <class MutableBuffers>
  std::size_t take_ahead(const MutableBuffers& buffers) {
    const std::size_t n = asio::buffer_copy(
        buffers, asio::buffer(ahead_.data() + ahead_offset_, ahead_.size() - ahead_offset_));
    consume_ahead(n);
    return n;
  }
  void consume_ahead(std::size_t n);
  TcpSocket& socket();
  const TcpSocket& socket() const;

  // async_peek_transport's steps: wait until the socket is readable, then look without waiting.
  struct PeekTransport {
    TcpSocket* socket;
    char* byte;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (!waited) {
        waited = true;
        socket->async_wait(TcpSocket::wait_read, std::move(self));
        return;
      }
      std::size_t n = 0;
      if (!ec) ec = peek_now(*socket, *byte, n);
      if (ec == asio::error::would_block) {
        // Readiness that the look does not confirm: wait for the next.
        socket->async_wait(TcpSocket::wait_read, std::move(self));
        return;
      }
      self.complete(ec, n);
    }
  };
  // One look at the socket's first unread byte, without waiting: 1 and no error when data waits,
  // eof at the end of the stream, would_block when nothing is there.
  static boost::system::error_code peek_now(TcpSocket& socket, char& byte, std::size_t& n);

  std::variant<TcpSocket, TimedTcp, std::unique_ptr<TimedTls>, std::unique_ptr<TlsServerStream>>
      stream_;
  // Read-ahead bytes; those before ahead_offset_ are delivered already.
  std::string ahead_;
  std::size_t ahead_offset_ = 0;
  ConnectionGuard guard_;
};

}  // namespace kestro::proxy::protocols::shared
