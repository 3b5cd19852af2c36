#pragma once

// Identification of a passed-through connection's protocol from the bytes one side has already
// sent. It never waits: whatever is not there at the moment of the check stays unidentified, so
// a connection is never delayed by it. The bytes it takes are handed back in front of the stream,
// and the peer receives every byte unchanged and in order.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/proxy/protocols/tcp_passthrough/strategies.hpp"

namespace kestro::proxy::protocols::tcp_passthrough {

// The stream after identification: the bytes identification took come first (they were put back
// in front of the stream), then the rest of the stream. An error that the identifying read met
// is kept and reported by the first read that reaches it, because the socket reports an error
// only once and would give the later reader a plain end of stream instead.
//
// It is both the reader and the writer of the connection: a ProxyStream allows one read and one
// write in flight at the same time, so the two directions of a transfer can share this object
// without a split into two halves.
class IdentifiedStream {
 public:
  using executor_type = shared::ProxyStream::executor_type;

  IdentifiedStream(shared::ProxyStream stream, boost::system::error_code pending_error)
      : stream_(std::move(stream)), pending_error_(pending_error) {}

  executor_type get_executor() { return stream_.get_executor(); }

  // The underlying stream, for closing, shutting down and its endpoints. Reads go through this
  // object, or a kept error is lost.
  shared::ProxyStream& stream() { return stream_; }

  // Completes when a read would find data, the end of the stream or an error without waiting.
  boost::asio::awaitable<boost::system::error_code> wait_readable();

  // What the stream already holds, without waiting (see ProxyStream::read_available); a kept
  // error comes first.
  std::size_t read_available(boost::asio::mutable_buffer out, boost::system::error_code& ec);

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (!pending_error_) {
            stream_.async_read_some(buffers, std::move(handler));
            return;
          }
          const auto ec = std::exchange(pending_error_, {});
          auto executor = boost::asio::get_associated_executor(handler, get_executor());
          boost::asio::post(executor, boost::asio::append(std::move(handler), ec, std::size_t{0}));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  shared::ProxyStream stream_;
  boost::system::error_code pending_error_;
};

// One side's stream under identification.
class ProtocolIdentifier {
 public:
  // The most bytes one identification reads.
  static constexpr std::size_t kMaxBytes = 8;

  explicit ProtocolIdentifier(shared::ProxyStream stream) : stream_(std::move(stream)) {}

  // Reads what the stream already holds, at most kMaxBytes, in one attempt that never waits, and
  // applies `strategy` to those bytes. Nothing ready, the end of the stream or an error give none
  // and an empty buffer (the error is not logged; the reader of into_split() reports it). A second
  // call looks at the same first bytes again.
  std::optional<IdentifiedProtocol> identify_protocol(
      const ProtocolIdentificationStrategy& strategy);

  // The bytes the last identification took from the stream.
  std::span<const std::uint8_t> buffer() const { return {buffer_.data(), buffered_}; }

  // The stream with the taken bytes back in front.
  IdentifiedStream into_split() &&;

 private:
  void put_back();

  shared::ProxyStream stream_;
  std::array<std::uint8_t, kMaxBytes> buffer_{};
  std::size_t buffered_ = 0;
  boost::system::error_code pending_error_;
};

}  // namespace kestro::proxy::protocols::tcp_passthrough
