#include "kestro/proxy/protocols/http/worker_pools.hpp"

#include <cstdint>

namespace kestro::proxy::protocols::http {
namespace detail {

thread_local ReaderPool reader_pool;
thread_local DirectiveKeyPool directive_keys;

namespace {

// The spare contexts of one thread, as many as a loaded worker has requests in flight (64
// clients keep 64 under way): with fewer, every rise in the requests under way takes fresh
// contexts whose texts and lists all allocate again. A context beyond them is freed; they are
// bounded by the requests a thread serves at once, never by its connections.
class SpareContexts {
 public:
  static constexpr std::size_t kKept = 64;

  SpareContexts() = default;
  SpareContexts(const SpareContexts&) = delete;
  SpareContexts& operator=(const SpareContexts&) = delete;
  ~SpareContexts() {
    ended() = true;
    for (std::size_t i = 0; i < count_; ++i) delete spares_[i];
  }

  // Whether this thread's spares are gone: a context dropped while the thread ends (a task
  // destroyed by a thread_local's or a static's destructor) is freed rather than kept.
  static bool& ended() {
    // Trivially destructible, so readable until the thread has ended.
    thread_local bool value = false;
    return value;
  }
  static SpareContexts& of_this_thread() {
    thread_local SpareContexts spares;
    return spares;
  }

  shared::BaseContext* take() {
    if (count_ == 0) return new shared::BaseContext;
    return spares_[--count_];
  }
  // Takes `context` back reset to a new context's values; frees it when the spares are full.
  void keep(shared::BaseContext* context) noexcept {
    if (count_ == kKept) {
      delete context;
      return;
    }
    context->reset_for_next_request();
    spares_[count_++] = context;
  }

 private:
  std::array<shared::BaseContext*, kKept> spares_{};
  std::size_t count_ = 0;
};

}  // namespace

RequestContext take_request_context() {
  if (SpareContexts::ended()) return RequestContext(new shared::BaseContext);
  return RequestContext(SpareContexts::of_this_thread().take());
}

void RequestContextReturn::operator()(shared::BaseContext* context) const noexcept {
  if (SpareContexts::ended()) {
    delete context;
  } else {
    SpareContexts::of_this_thread().keep(context);
  }
}

shared::EventReadyTexts& ready_texts_of(const ConnectionValues& values) {
  static constexpr std::uint16_t kSlots = 128;
  thread_local std::unique_ptr<std::array<shared::EventReadyTexts, kSlots>> table;
  thread_local std::uint16_t next_slot = 0;
  if (!table) table = std::make_unique<std::array<shared::EventReadyTexts, kSlots>>();
  if (values.ready_texts_slot >= kSlots) {
    values.ready_texts_slot = next_slot;
    next_slot = static_cast<std::uint16_t>((next_slot + 1) % kSlots);
  }
  return (*table)[values.ready_texts_slot];
}

}  // namespace detail
}  // namespace kestro::proxy::protocols::http
