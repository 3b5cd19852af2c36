#include "kestro/proxy/protocols/shared/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace kestro::proxy::protocols::shared {

namespace {

struct SocketOf {
  ProxyStream::TcpSocket& operator()(ProxyStream::TcpSocket& s) const { return s; }
  ProxyStream::TcpSocket& operator()(ProxyStream::TimedTcp& s) const { return s.socket(); }
  ProxyStream::TcpSocket& operator()(std::unique_ptr<ProxyStream::TimedTls>& s) const {
    return s->next_layer().socket();
  }
  ProxyStream::TcpSocket& operator()(std::unique_ptr<TlsServerStream>& s) const {
    return s->socket();
  }
};

template <class Variant>
SSL* ssl_of(Variant& stream) {
  if (auto* tls = std::get_if<std::unique_ptr<ProxyStream::TimedTls>>(&stream)) {
    return (*tls)->native_handle();
  }
  return nullptr;
}

// Records that the TLS layer has received but not yet decrypted. A client that sends its first
// request right behind its handshake often has both arrive in one read, which leaves the request
// here and not in the socket: waiting on the socket then would never end.
bool has_unread_records(SSL* ssl) {
  BIO* in = SSL_get_rbio(ssl);
  return in != nullptr && BIO_ctrl_pending(in) > 0;
}

// One receive that does not wait, whatever mode the socket is in: the count and no error when
// bytes were there, eof at the end of the stream, would_block when nothing is there. The flag
// asks the kernel not to wait for this call alone; switching the socket's own mode instead
// costs a system call each way, and switching it back to blocking costs the next asynchronous
// operation a third.
boost::system::error_code receive_now(ProxyStream::TcpSocket& socket, void* data, std::size_t size,
                                      int flags, std::size_t& n) {
  n = 0;
  for (;;) {
    const auto got = ::recv(socket.native_handle(), data, size, flags | MSG_DONTWAIT);
    if (got > 0) {
      n = static_cast<std::size_t>(got);
      return {};
    }
    if (got == 0) return asio::error::eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return boost::system::error_code(errno, boost::system::system_category());
  }
}

}  // namespace

ProxyStream::executor_type ProxyStream::get_executor() { return socket().get_executor(); }

boost::system::error_code ProxyStream::peek_now(TcpSocket& socket, char& byte, std::size_t& n) {
  return receive_now(socket, &byte, 1, MSG_PEEK, n);
}

ProxyStream::TcpSocket& ProxyStream::socket() { return std::visit(SocketOf{}, stream_); }

const ProxyStream::TcpSocket& ProxyStream::socket() const {
  return std::visit(SocketOf{}, const_cast<decltype(stream_)&>(stream_));
}

void ProxyStream::push_front(std::string_view bytes) {
  if (bytes.empty()) return;
  ahead_.erase(0, ahead_offset_);
  ahead_offset_ = 0;
  ahead_.insert(0, bytes);
}

std::optional<ProxyStream::PlainTransport> ProxyStream::release_plain_transport() {
  std::optional<TcpSocket> socket;
  if (auto* plain = std::get_if<TcpSocket>(&stream_)) {
    socket.emplace(std::move(*plain));
  } else if (auto* timed = std::get_if<TimedTcp>(&stream_)) {
    socket.emplace(timed->release_socket());
  } else {
    return std::nullopt;
  }
  PlainTransport transport{std::move(*socket), ahead_.substr(ahead_offset_), std::move(guard_)};
  std::string().swap(ahead_);
  ahead_offset_ = 0;
  return transport;
}

void ProxyStream::consume_ahead(std::size_t n) {
  ahead_offset_ += n;
  if (ahead_offset_ == ahead_.size()) {
    // Read-ahead bytes are few and come once; give their memory back.
    std::string().swap(ahead_);
    ahead_offset_ = 0;
  }
}

std::size_t ProxyStream::read_available(asio::mutable_buffer out, boost::system::error_code& ec) {
  ec = {};
  if (out.size() == 0) return 0;
  if (ahead_offset_ < ahead_.size()) return take_ahead(out);
  if (auto* server = std::get_if<std::unique_ptr<TlsServerStream>>(&stream_)) {
    return (*server)->read_available(out, ec);
  }
  if (SSL* ssl = ssl_of(stream_)) {
    // Only records already decrypted: reading them needs no transport I/O, so the TLS stream's
    // own state stays consistent for its next asynchronous operation.
    if (SSL_pending(ssl) <= 0) return 0;
    std::size_t n = 0;
    if (SSL_read_ex(ssl, out.data(), out.size(), &n) != 1) return 0;
    return n;
  }
  std::size_t n = 0;
  ec = receive_now(socket(), out.data(), out.size(), 0, n);
  if (ec == asio::error::would_block) ec = {};
  return n;
}

bool ProxyStream::has_buffered_input() const {
  if (ahead_offset_ < ahead_.size()) return true;
  if (const auto* server = std::get_if<std::unique_ptr<TlsServerStream>>(&stream_);
      server != nullptr && (*server)->has_buffered_input()) {
    return true;
  }
  SSL* ssl = ssl_of(stream_);
  return ssl != nullptr && (SSL_pending(ssl) > 0 || has_unread_records(ssl));
}

asio::awaitable<boost::system::error_code> ProxyStream::wait_readable() {
  if (has_buffered_input()) co_return boost::system::error_code{};
  auto [ec] =
      co_await socket().async_wait(TcpSocket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void ProxyStream::expires_after(std::chrono::steady_clock::duration limit) {
  if (auto* timed = std::get_if<TimedTcp>(&stream_)) {
    timed->expires_after(limit);
  } else if (auto* tls = std::get_if<std::unique_ptr<TimedTls>>(&stream_)) {
    (*tls)->next_layer().expires_after(limit);
  }
}

void ProxyStream::expires_never() {
  if (auto* timed = std::get_if<TimedTcp>(&stream_)) {
    timed->expires_never();
  } else if (auto* tls = std::get_if<std::unique_ptr<TimedTls>>(&stream_)) {
    (*tls)->next_layer().expires_never();
  }
}

asio::awaitable<void> ProxyStream::shutdown_send() {
  if (auto* server = std::get_if<std::unique_ptr<TlsServerStream>>(&stream_)) {
    // The client of a decrypted tunnel is told that the response is complete, not cut off.
    (*server)->shutdown_send();
    co_return;
  }
  // Passthrough and plain HTTP use this; neither ends a TLS session here, so the TCP half-close
  // is the whole of it.
  shutdown_transport_send();
  co_return;
}

void ProxyStream::shutdown_transport_send() {
  boost::system::error_code ignored;
  socket().shutdown(TcpSocket::shutdown_send, ignored);
}

void ProxyStream::close() {
  boost::system::error_code ignored;
  auto& s = socket();
  // close(2) ends the connection by itself; a shutdown first would only cost a system call.
  if (s.is_open()) s.close(ignored);
}

namespace {

boost::system::error_code set_keepalive_of(int fd, const TcpKeepalive& keepalive) {
  const auto set = [fd](int level, int name, int value) -> boost::system::error_code {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
      return {errno, boost::system::system_category()};
    }
    return {};
  };
  const int idle = static_cast<int>(keepalive.idle.count());
  const int interval = static_cast<int>(keepalive.interval.count());
  // The timing before the switch: a probe never goes out on the kernel's own two-hour default.
  for (const auto& [name, value] :
       {std::pair{TCP_KEEPIDLE, idle}, std::pair{TCP_KEEPINTVL, interval},
        std::pair{TCP_KEEPCNT, keepalive.probes}}) {
    if (auto ec = set(IPPROTO_TCP, name, value)) return ec;
  }
  return set(SOL_SOCKET, SO_KEEPALIVE, 1);
}

}  // namespace

boost::system::error_code set_tcp_keepalive(WorkerSocket& socket, const TcpKeepalive& keepalive) {
  return set_keepalive_of(socket.native_handle(), keepalive);
}

boost::system::error_code set_tcp_keepalive(asio::ip::tcp::socket& socket,
                                            const TcpKeepalive& keepalive) {
  return set_keepalive_of(socket.native_handle(), keepalive);
}

WorkerExecutor worker_executor(const asio::any_io_executor& executor) {
  if (const auto* plain = executor.target<WorkerExecutor>()) return *plain;
  if (const auto* strand = executor.target<asio::strand<WorkerExecutor>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return worker_executor(strand->get_inner_executor());
  }
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (const auto* tracked = executor.target<Tracked>()) return tracked->context().get_executor();
  throw std::invalid_argument("the executor does not run on an io_context");
}

WorkerSocket to_worker_socket(asio::ip::tcp::socket socket) {
  WorkerSocket out(worker_executor(socket.get_executor()));
  if (!socket.is_open()) return out;
  int domain = AF_INET;
  socklen_t length = sizeof domain;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(),
                                      "reading a socket's address family");
  }
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  if (ec) throw boost::system::system_error(ec, "handing a socket over");
  out.assign(domain == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec, "handing a socket over");
  }
  return out;
}

bool ProxyStream::is_open() const { return socket().is_open(); }

std::optional<asio::ip::tcp::endpoint> ProxyStream::remote_endpoint() const {
  boost::system::error_code ec;
  auto endpoint = socket().remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

std::optional<asio::ip::tcp::endpoint> ProxyStream::local_endpoint() const {
  boost::system::error_code ec;
  auto endpoint = socket().local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

}  // namespace kestro::proxy::protocols::shared
