#include "kestro/proxy/protocols/tcp_passthrough/protocol_identification.hpp"

#include <boost/asio/buffer.hpp>
#include <string_view>
#include <utility>

namespace kestro::proxy::protocols::tcp_passthrough {

boost::asio::awaitable<boost::system::error_code> IdentifiedStream::wait_readable() {
  if (pending_error_) co_return boost::system::error_code{};
  co_return co_await stream_.wait_readable();
}

std::size_t IdentifiedStream::read_available(boost::asio::mutable_buffer out,
                                             boost::system::error_code& ec) {
  if (pending_error_) {
    ec = std::exchange(pending_error_, {});
    return 0;
  }
  return stream_.read_available(out, ec);
}

void ProtocolIdentifier::put_back() {
  stream_.push_front(std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffered_));
  buffered_ = 0;
}

std::optional<IdentifiedProtocol> ProtocolIdentifier::identify_protocol(
    const ProtocolIdentificationStrategy& strategy) {
  // Bytes of an earlier identification go back first, so that none is lost and this one sees
  // the same start of the stream.
  put_back();
  // The stream ended or failed already; a new read would only hide that.
  if (pending_error_) return std::nullopt;
  boost::system::error_code ec;
  const std::size_t n = stream_.read_available(boost::asio::buffer(buffer_), ec);
  if (ec) {
    pending_error_ = ec;
    return std::nullopt;
  }
  buffered_ = n;
  if (n == 0) return std::nullopt;
  return strategy.try_identify(buffer());
}

IdentifiedStream ProtocolIdentifier::into_split() && {
  put_back();
  return IdentifiedStream(std::move(stream_), std::exchange(pending_error_, {}));
}

}  // namespace kestro::proxy::protocols::tcp_passthrough
