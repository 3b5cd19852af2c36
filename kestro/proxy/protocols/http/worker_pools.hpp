#pragma once
// A worker's pools for its requests: the readers, directive keys and contexts that its requests
// take and give back, and the event texts kept ready for the connections it served lately. Each
// is its thread's own, since a connection's work runs on its worker. Internal to the serving.
#include <array>
#include <cstddef>
#include <memory>

#include "kestro/proxy/cache/directive_cache.hpp"
#include "kestro/proxy/protocols/http/connection_values.hpp"
#include "kestro/proxy/protocols/http/request_reading.hpp"
#include "kestro/proxy/protocols/http/request_service.hpp"

namespace kestro::proxy::protocols::http {
namespace detail {

// The readers of a worker's requests that ended with nothing read ahead, kept for its next
// requests: a connection between requests holds no reader, and a request does not allocate one.
// Only a few readers, each with no more than the usual head buffer, are kept: the pool is bounded
// by the requests that a worker serves at once, never by its connections. A reader is reset
// before each request it serves.
class ReaderPool {
 public:
  std::unique_ptr<RequestReader> take() {
    if (count_ == 0) return std::make_unique<RequestReader>();
    return std::move(free_[--count_]);
  }
  void give_back(std::unique_ptr<RequestReader> reader) {
    if (count_ == free_.size() || reader->buffer.capacity() > kHeadBufferSize) return;
    free_[count_++] = std::move(reader);
  }

 private:
  std::array<std::unique_ptr<RequestReader>, 4> free_;
  std::size_t count_ = 0;
};

// Per thread, so that a worker's pool is never shared: a connection's work runs on its worker.
extern thread_local ReaderPool reader_pool;

// The directive keys that a worker's requests made, kept for its next requests rather than by
// each connection: a connection between requests holds none. A key is lent to one request at a
// time, which may hold on to it across its waits; a request gets the key that its connection's
// last request gave back if it is still here, else the last one given back. A key is reused as
// is when the request's client and assessments are the ones it was made for, and made again
// otherwise. Up to kKeys keys are kept: the pool is bounded by the requests that a worker serves
// at once, never by its connections.
class DirectiveKeyPool {
 public:
  // `owner` only tells connections apart; it is never dereferenced.
  std::unique_ptr<cache::ConnectionDirectiveKey> take(const void* owner) {
    if (count_ == 0) return std::make_unique<cache::ConnectionDirectiveKey>();
    std::size_t at = count_ - 1;
    for (std::size_t i = count_; i-- > 0;) {
      if (owners_[i] == owner) {
        at = i;
        break;
      }
    }
    auto key = std::move(keys_[at]);
    --count_;
    keys_[at] = std::move(keys_[count_]);
    owners_[at] = owners_[count_];
    return key;
  }
  void give_back(std::unique_ptr<cache::ConnectionDirectiveKey> key, const void* owner) {
    if (!key || count_ == kKeys) return;
    keys_[count_] = std::move(key);
    owners_[count_] = owner;
    ++count_;
  }

 private:
  static constexpr std::size_t kKeys = 64;
  std::array<const void*, kKeys> owners_{};
  std::array<std::unique_ptr<cache::ConnectionDirectiveKey>, kKeys> keys_;
  std::size_t count_ = 0;
};

// Per thread, as the readers are: a key moves with the request that holds it, and goes back to
// the pool of the thread that ends its request.
extern thread_local DirectiveKeyPool directive_keys;

// A request's context, taken from the spares of the thread that serves the request: a new
// context's values, with the buffers an earlier request of the thread filled kept for this one's
// texts and lists. It goes back to the spares of the thread that drops it, reset to a new
// context's values, so nothing of one request reaches the next.
RequestContext take_request_context();

// A request's context, taken from the spares: the connection's values and the start values of
// every other field. A tunnel's directive request stays the connection's, which outlives its
// requests.
RequestContext request_context(const ConnectionValues& values);

}  // namespace detail
}  // namespace kestro::proxy::protocols::http
