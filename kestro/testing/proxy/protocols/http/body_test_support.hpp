#pragma once

// A body source for tests that hands out its pieces one read at a time, as a client connection
// does.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstring>
#include <deque>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/proxy/protocols/http/body.hpp"

namespace kestro::proxy::protocols::http::testing_support {

// Hands out its pieces one read at a time; then the end, or a failure when told to.
class PieceSource final : public BodySource {
 public:
  explicit PieceSource(std::deque<std::string> pieces, bool fail_at_end = false)
      : pieces_(std::move(pieces)), fail_at_end_(fail_at_end) {}
  boost::asio::awaitable<core::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer out) override {
    if (pieces_.empty()) {
      if (fail_at_end_) co_return core::fail("connection reset");
      co_return std::size_t{0};
    }
    auto& piece = pieces_.front();
    const std::size_t n = std::min(out.size(), piece.size());
    std::memcpy(out.data(), piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> pieces_;
  bool fail_at_end_;
};

}  // namespace kestro::proxy::protocols::http::testing_support
