#include "kestro/proxy/protocols/http/body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kestro::proxy::protocols::http {

core::Error BodySource::unframed_failed(const boost::system::error_code& ec) {
  return core::Error(ec.message());
}

asio::awaitable<core::Result<void>> BodySource::relay_continue() { co_return core::Result<void>{}; }

asio::awaitable<core::Result<void>> Body::relay_continue() {
  if (!source_) co_return core::Result<void>{};
  co_return co_await source_->relay_continue();
}

asio::awaitable<core::Result<std::string_view>> Body::read_whole(std::size_t limit) {
  if (offset_ > 0) {
    bytes_.erase(0, offset_);
    offset_ = 0;
  }
  while (source_) {
    if (bytes_.size() > limit) break;
    if (failure_) co_return core::unexpected(failure_->context("reading the body failed"));
    // Grow in steps, up to one byte past the limit so that "longer than" is seen.
    const std::size_t want = std::min<std::size_t>(std::max<std::size_t>(bytes_.size(), 16384),
                                                   limit + 1 - bytes_.size());
    const std::size_t old_size = bytes_.size();
    bytes_.resize(old_size + want);
    auto n = co_await source_->read_some(asio::buffer(bytes_.data() + old_size, want));
    if (!n) {
      bytes_.resize(old_size);
      failure_ = std::move(n).error();
      co_return core::unexpected(failure_->context("reading the body failed"));
    }
    bytes_.resize(old_size + *n);
    if (*n == 0 || source_->at_end()) source_.reset();
  }
  if (bytes_.size() > limit) {
    co_return core::fail(fmt::format("the body is longer than {} bytes", limit));
  }
  co_return std::string_view(bytes_);
}

void Body::replace(std::string bytes) {
  bytes_ = std::move(bytes);
  offset_ = 0;
  source_.reset();
  failure_.reset();
  replaced_ = true;
}

void Body::consume(std::size_t n) {
  offset_ = std::min(offset_ + n, bytes_.size());
  if (offset_ == bytes_.size()) {
    std::string().swap(bytes_);
    offset_ = 0;
  }
}

std::optional<core::Result<std::size_t>> Body::read_now(asio::mutable_buffer out) {
  if (offset_ < bytes_.size()) {
    const std::size_t n = std::min(out.size(), bytes_.size() - offset_);
    std::memcpy(out.data(), bytes_.data() + offset_, n);
    offset_ += n;
    if (offset_ == bytes_.size()) {
      std::string().swap(bytes_);
      offset_ = 0;
    }
    return n;
  }
  if (!source_ || out.size() == 0) return std::size_t{0};
  if (failure_) return core::unexpected(*failure_);
  auto n = source_->read_now(out);
  if (n) took_from_source(*n);
  return n;
}

void Body::took_from_source(const core::Result<std::size_t>& n) {
  if (!n) {
    failure_ = n.error();
  } else if (*n == 0 || source_->at_end()) {
    source_.reset();
  }
}

asio::awaitable<core::Result<std::size_t>> Body::read_some(asio::mutable_buffer out) {
  if (auto now = read_now(out)) co_return std::move(*now);
  auto n = co_await source_->read_some(out);
  took_from_source(n);
  co_return n;
}

std::optional<UnframedRest> Body::unframed_rest() {
  if (offset_ < bytes_.size() || !source_ || failure_) return std::nullopt;
  return source_->unframed_rest();
}

void Body::took_unframed(std::uint64_t n) {
  if (!source_) return;
  source_->took_unframed(n);
  // As after a read of the last bytes: the source and whatever it holds are let go at once.
  if (source_->at_end()) source_.reset();
}

core::Error Body::unframed_failed(const boost::system::error_code& ec) {
  if (failure_) return *failure_;
  failure_ = source_ ? source_->unframed_failed(ec) : core::Error(ec.message());
  return *failure_;
}

}  // namespace kestro::proxy::protocols::http
