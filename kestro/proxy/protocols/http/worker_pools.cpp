#include "kestro/proxy/protocols/http/worker_pools.hpp"

#include <cstdint>

#include "kestro/proxy/protocols/shared/event_ready_texts.hpp"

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

// The event texts kept ready for the connections a worker served lately, in a table of the
// thread's rather than in each connection's record, so that an idle connection keeps none. A
// connection takes the next slot at its first request; when a later connection has taken the
// slot since, each piece is written again from the request's own values (every piece checks what
// it was written from), which costs only the rewriting. The table holds as many connections as a
// busy worker serves at once.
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

RequestContext request_context(const ConnectionValues& values) {
  RequestContext context = take_request_context();
  // The connection's values are read where the connection keeps them: it outlives its requests.
  context->proxy_port = values.proxy_port;
  context->client_socket_addr.refer_to(values.client_socket_addr);
  context->control_plane_client.refer_to(values.services->control_plane_client);
  context->application_protocol = values.services->application_protocol;
  context->connection_id.refer_to(values.connection_id.view());
  if (values.tunnel) {
    context->tunnel_port = values.tunnel->port;
    if (values.tunnel->directive_request) {
      context->directive_request.refer_to(*values.tunnel->directive_request);
    }
  }
  context->steering_mode = values.steering_mode;
  context->event_ready_texts = &ready_texts_of(values);
  return context;
}

}  // namespace detail
}  // namespace kestro::proxy::protocols::http
