#include "kestro/proxy/protocols/shared/tls_server_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>

#include "kestro/net/tls.hpp"

namespace kestro::proxy::protocols::shared {

namespace asio = boost::asio;

// The BIO's callbacks; they reach the stream through the BIO's data pointer.
struct TlsServerStream::Io {
  static TlsServerStream& stream(BIO* bio) {
    return *static_cast<TlsServerStream*>(BIO_get_data(bio));
  }

  static int read(BIO* bio, char* out, std::size_t size, std::size_t* got) {
    BIO_clear_retry_flags(bio);
    *got = 0;
    auto& s = stream(bio);
    if (s.read_ahead_offset_ < s.read_ahead_.size()) {
      const std::size_t n = std::min(size, s.read_ahead_.size() - s.read_ahead_offset_);
      std::memcpy(out, s.read_ahead_.data() + s.read_ahead_offset_, n);
      s.read_ahead_offset_ += n;
      if (s.read_ahead_offset_ == s.read_ahead_.size()) {
        std::string().swap(s.read_ahead_);
        s.read_ahead_offset_ = 0;
      }
      *got = n;
      return 1;
    }
    const ssize_t n = ::recv(s.socket_.native_handle(), out, size, 0);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      s.transport_eof_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_read(bio);
    } else {
      s.transport_errno_ = errno;
    }
    return 0;
  }

  static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    *written = 0;
    auto& s = stream(bio);
    const ssize_t n = ::send(s.socket_.native_handle(), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_write(bio);
    } else {
      s.transport_errno_ = errno;
    }
    return 0;
  }

  static long control(BIO* bio, int command, long, void*) {
    auto& s = stream(bio);
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return s.transport_eof_ ? 1 : 0;
      case BIO_CTRL_PENDING:
        return static_cast<long>(s.read_ahead_.size() - s.read_ahead_offset_);
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const shared = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tcp socket");
      if (m != nullptr) {
        BIO_meth_set_read_ex(m, &Io::read);
        BIO_meth_set_write_ex(m, &Io::write);
        BIO_meth_set_ctrl(m, &Io::control);
        BIO_meth_set_create(m, &Io::create);
      }
      return m;
    }();
    return shared;
  }
};

TlsServerStream::TlsServerStream(TcpSocket socket, std::string read_ahead)
    : socket_(std::move(socket)), read_ahead_(std::move(read_ahead)) {}

TlsServerStream::~TlsServerStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

core::Result<std::unique_ptr<TlsServerStream>> TlsServerStream::create(TcpSocket socket,
                                                                       SSL_CTX* context,
                                                                       std::string read_ahead) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(context));
  return create(std::move(socket), std::move(ssl), std::move(read_ahead));
}

core::Result<std::unique_ptr<TlsServerStream>> TlsServerStream::create(TcpSocket socket, SslPtr ssl,
                                                                       std::string read_ahead) {
  auto fail = [&socket](std::string text) -> core::Result<std::unique_ptr<TlsServerStream>> {
    const std::string detail = net::take_openssl_errors();
    if (!detail.empty()) text += ": " + detail;
    boost::system::error_code ignored;
    socket.close(ignored);
    return core::fail(std::move(text));
  };
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return fail("TLS connection cannot be created: " + ec.message());
  BIO_METHOD* method = Io::method();
  if (method == nullptr || !ssl) return fail("TLS connection cannot be created");

  std::unique_ptr<TlsServerStream> stream(
      new TlsServerStream(std::move(socket), std::move(read_ahead)));
  stream->ssl_ = ssl.release();
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return fail("TLS connection cannot be created");
  BIO_set_data(bio, stream.get());
  SSL_set_bio(stream->ssl_, bio, bio);
  SSL_set_accept_state(stream->ssl_);
  // A write may end after one record, and its retry may come from a moved buffer; an idle
  // connection keeps no record buffers.
  SSL_set_mode(stream->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 SSL_MODE_RELEASE_BUFFERS);
  return stream;
}

bool TlsServerStream::has_buffered_input() const {
  return read_ahead_offset_ < read_ahead_.size() || SSL_has_pending(ssl_) == 1;
}

TlsServerStream::Attempt TlsServerStream::classify(int ret, std::size_t bytes) {
  if (ret == 1) return Attempt{Want::done, {}, bytes};
  const int error = SSL_get_error(ssl_, ret);
  Attempt attempt;
  switch (error) {
    case SSL_ERROR_WANT_READ:
      attempt.want = Want::read;
      return attempt;
    case SSL_ERROR_WANT_WRITE:
      attempt.want = Want::write;
      return attempt;
    case SSL_ERROR_ZERO_RETURN:
      attempt.ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      attempt.ec =
          transport_errno_ != 0
              ? boost::system::error_code(transport_errno_, boost::system::system_category())
              : boost::system::error_code(asio::ssl::error::stream_truncated);
      break;
    default: {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        attempt.ec = asio::ssl::error::stream_truncated;
      } else if (transport_errno_ != 0) {
        attempt.ec = boost::system::error_code(transport_errno_, boost::system::system_category());
      } else {
        attempt.ec =
            boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
      }
      break;
    }
  }
  ERR_clear_error();
  return attempt;
}

TlsServerStream::Attempt TlsServerStream::try_handshake() {
  ERR_clear_error();
  transport_errno_ = 0;
  return classify(SSL_do_handshake(ssl_), 0);
}

TlsServerStream::Attempt TlsServerStream::try_read(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) return Attempt{};
  ERR_clear_error();
  transport_errno_ = 0;
  std::size_t n = 0;
  const int ret = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
  return classify(ret, n);
}

TlsServerStream::Attempt TlsServerStream::try_write(asio::const_buffer buffer) {
  if (buffer.size() == 0) return Attempt{};
  ERR_clear_error();
  transport_errno_ = 0;
  std::size_t n = 0;
  const int ret = SSL_write_ex(ssl_, buffer.data(), buffer.size(), &n);
  return classify(ret, n);
}

std::size_t TlsServerStream::read_available(asio::mutable_buffer out,
                                            boost::system::error_code& ec) {
  ec = {};
  const Attempt attempt = try_read(out);
  if (attempt.want != Want::done) return 0;
  ec = attempt.ec;
  return attempt.bytes;
}

void TlsServerStream::shutdown_send() {
  if (socket_.is_open() && SSL_is_init_finished(ssl_) == 1) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  boost::system::error_code ignored;
  socket_.shutdown(TcpSocket::shutdown_send, ignored);
}

}  // namespace kestro::proxy::protocols::shared
