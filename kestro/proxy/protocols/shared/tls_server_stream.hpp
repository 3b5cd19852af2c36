#pragma once

// The server side of TLS over a client workload's TCP connection, as a decrypted tunnel needs it.
//
// OpenSSL reads and writes the socket itself, through a small BIO of ours, so that nothing sits
// between the kernel and the TLS records: with OpenSSL's record buffers released while idle, an
// idle tunnel holds little more than its SSL object. (A stream that feeds OpenSSL through a BIO
// pair keeps two record-sized buffers and the pair's own buffers per connection, idle or not.)
// Reading and writing may run at the same time, one operation of each, on one strand.

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/shared/worker_executor.hpp"

namespace kestro::proxy::protocols::shared {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

class TlsServerStream {
 public:
  using executor_type = WorkerExecutor;
  using TcpSocket = WorkerSocket;

  // The connection starts with `read_ahead`, bytes of the client already taken off the socket
  // (the start of its ClientHello). `context` is shared: the stream takes a reference of its own.
  static core::Result<std::unique_ptr<TlsServerStream>> create(TcpSocket socket, SSL_CTX* context,
                                                               std::string read_ahead);
  // The same over `ssl`, a connection already made from its context (and given what it presents,
  // where the context does not hold it); the stream owns it from here on, failure or not.
  static core::Result<std::unique_ptr<TlsServerStream>> create(TcpSocket socket, SslPtr ssl,
                                                               std::string read_ahead);
  ~TlsServerStream();
  TlsServerStream(const TlsServerStream&) = delete;
  TlsServerStream& operator=(const TlsServerStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  TcpSocket& socket() { return socket_; }
  const TcpSocket& socket() const { return socket_; }
  SSL* native_handle() { return ssl_; }

  // True when a read can make progress without the socket: decrypted bytes, a received record
  // not yet processed, or read-ahead bytes not yet given to OpenSSL.
  bool has_buffered_input() const;

  // Decrypts what can be had without waiting into `out`. 0 with no error: nothing yet.
  std::size_t read_available(boost::asio::mutable_buffer out, boost::system::error_code& ec);

  // Sends close_notify if the socket takes it at once, then ends the TCP sending direction.
  void shutdown_send();

  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Operation<HandshakeStep>{this, {}}, token, socket_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Operation<ReadStep>{this, ReadStep{first_buffer<boost::asio::mutable_buffer>(buffers)}},
        token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Operation<WriteStep>{this, WriteStep{first_buffer<boost::asio::const_buffer>(buffers)}},
        token, socket_);
  }

 private:
  // What one attempt of an OpenSSL call ended with.
  enum class Want { done, read, write };
  struct Attempt {
    Want want = Want::done;
    boost::system::error_code ec;
    std::size_t bytes = 0;
  };

  struct HandshakeStep {
    Attempt operator()(TlsServerStream& stream) const { return stream.try_handshake(); }
  };
  struct ReadStep {
    boost::asio::mutable_buffer buffer;
    Attempt operator()(TlsServerStream& stream) const { return stream.try_read(buffer); }
  };
  struct WriteStep {
    boost::asio::const_buffer buffer;
    Attempt operator()(TlsServerStream& stream) const { return stream.try_write(buffer); }
  };

  // Tries the step; waits on the socket as OpenSSL asks and tries again. A result found on the
  // first try is delivered through the executor, never from inside the initiating call.
  template <class Filter>
  struct Operation {
    TlsServerStream* stream;
    Filter step;
    bool started = false;
    Attempt result{};
    bool posted = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_error = {}) {
      if (posted) return finish(self);
      if (started && wait_error) {
        result = Attempt{Want::done, wait_error, 0};
        return finish(self);
      }
      const bool first = !started;
      started = true;
      result = step(*stream);
      if (result.want == Want::read) {
        return stream->socket_.async_wait(TcpSocket::wait_read, std::move(self));
      }
      if (result.want == Want::write) {
        return stream->socket_.async_wait(TcpSocket::wait_write, std::move(self));
      }
      if (first) {
        posted = true;
        return boost::asio::post(std::move(self));
      }
      finish(self);
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (std::is_same_v<Filter, HandshakeStep>) {
        self.complete(result.ec);
      } else {
        self.complete(result.ec, result.bytes);
      }
    }
  };

  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    // Like any TLS stream, one operation moves the bytes of the first non-empty buffer only.
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  TlsServerStream(TcpSocket socket, std::string read_ahead);

  Attempt try_handshake();
  Attempt try_read(boost::asio::mutable_buffer buffer);
  Attempt try_write(boost::asio::const_buffer buffer);
  Attempt classify(int ret, std::size_t bytes);

  struct Io;
  friend struct Io;

  TcpSocket socket_;
  SSL* ssl_ = nullptr;
  // Client bytes read before the TLS layer started; OpenSSL reads them before the socket.
  std::string read_ahead_;
  std::size_t read_ahead_offset_ = 0;
  bool transport_eof_ = false;
  int transport_errno_ = 0;
};

}  // namespace kestro::proxy::protocols::shared
