#include "kestro/net/name_resolution.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestro::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Named, not built inside the co_await expression: GCC 12 destroys such a temporary twice.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

struct Key {
  std::string host;
  std::string service;
  int flags = 0;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& key) const noexcept {
    const std::hash<std::string> text;
    return text(key.host) ^ (text(key.service) * 31) ^ (static_cast<std::size_t>(key.flags) << 7);
  }
};

class ContextWaiters;
struct Lookup;

// One waiting operation. Its handler is taken exactly once, by whichever comes first: the
// lookup's end, a cancellation, the pool's end or the shutdown of the waiter's context.
struct Waiter {
  std::mutex mutex;
  // Boost 1.81's any_completion_handler cannot be move-assigned (the assignment recurses), so
  // it is only ever move-constructed, in place.
  std::optional<NameLookupHandler> handler;
  // The caller's executor, counting the wait as outstanding work of its context.
  asio::any_io_executor work;
  // Null once the handler is gone.
  ContextWaiters* context = nullptr;
  std::shared_ptr<Lookup> lookup;
  std::weak_ptr<NameResolution::State> pool;
};

// One getaddrinfo call and those waiting for it.
struct Lookup {
  explicit Lookup(Key k) : key(std::move(k)) {}
  const Key key;
  // Guarded by the pool's mutex.
  std::vector<std::shared_ptr<Waiter>> waiters;
  bool started = false;
};

// Takes the handler out of `waiter`; none when it was taken before.
std::optional<NameLookupHandler> take_handler(Waiter& waiter, asio::any_io_executor& work);

// The waiters of one execution context. A context destroyed while lookups still run drops the
// handlers of its waiters first, so that no completion is ever posted to a context that is gone.
class ContextWaiters final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ContextWaiters(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // False once the context is shutting down.
  bool add(const std::shared_ptr<Waiter>& waiter) {
    const std::lock_guard lock(mutex_);
    if (shut_) return false;
    waiters_.emplace(waiter.get(), waiter);
    return true;
  }

  void forget(Waiter* waiter) {
    const std::lock_guard lock(mutex_);
    waiters_.erase(waiter);
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  bool shut_ = false;
  std::unordered_map<Waiter*, std::shared_ptr<Waiter>> waiters_;
};

// Posts the completion to the caller's executor; there the cancellation slot is let go and the
// handler runs on its own executor. Called with the waiter's mutex held, so that the context's
// shutdown either sees the handler taken or comes after the post.
void post_completion(NameLookupHandler handler, asio::any_io_executor work, error_code ec,
                     NameLookupResults results) {
  const asio::any_io_executor target = work;
  asio::post(target, [handler = std::move(handler), work = std::move(work), ec,
                      results = std::move(results)]() mutable {
    auto slot = handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    asio::dispatch(asio::append(std::move(handler), ec, std::move(results)));
  });
}

// Completes `waiter` with the lookup's outcome unless it has completed already.
void complete(Waiter& waiter, error_code ec, NameLookupResults results) {
  const std::lock_guard lock(waiter.mutex);
  asio::any_io_executor work;
  auto handler = take_handler(waiter, work);
  if (!handler) return;
  post_completion(std::move(*handler), std::move(work), ec, std::move(results));
}

std::optional<NameLookupHandler> take_handler(Waiter& waiter, asio::any_io_executor& work) {
  if (!waiter.handler) return std::nullopt;
  std::optional<NameLookupHandler> handler(std::in_place, std::move(*waiter.handler));
  waiter.handler.reset();
  work = std::move(waiter.work);
  waiter.work = nullptr;
  if (waiter.context != nullptr) waiter.context->forget(&waiter);
  waiter.context = nullptr;
  return handler;
}

void leave(const std::shared_ptr<Waiter>& waiter);

// Installed in the caller's cancellation slot; it holds the waiter weakly, as the slot may keep
// it after the operation has completed.
struct CancelWaiter {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    const auto held = waiter.lock();
    if (!held) return;
    {
      const std::lock_guard lock(held->mutex);
      asio::any_io_executor work;
      auto handler = take_handler(*held, work);
      if (!handler) return;
      post_completion(std::move(*handler), std::move(work), asio::error::operation_aborted, {});
    }
    leave(held);
  }
};

}  // namespace

struct NameResolution::State : std::enable_shared_from_this<NameResolution::State> {
  explicit State(std::size_t thread_limit) : limit(std::max<std::size_t>(thread_limit, 1)) {}

  const std::size_t limit;
  // The resolvers of the synchronous calls belong to it; it never runs.
  asio::io_context home;

  mutable std::mutex mutex;
  std::condition_variable wake;
  // Queued and running lookups, for sharing.
  std::unordered_map<Key, std::shared_ptr<Lookup>, KeyHash> lookups;
  std::deque<std::shared_ptr<Lookup>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;

  void enqueue(const std::shared_ptr<Waiter>& waiter, Key key);
  void remove(const std::shared_ptr<Waiter>& waiter);

 private:
  void start_thread();
  void run();
  // The waiters of every lookup, the lookups forgotten; calls under way run to their end.
  std::vector<std::shared_ptr<Waiter>> drop_all();
};

namespace {

void leave(const std::shared_ptr<Waiter>& waiter) {
  if (const auto pool = waiter->pool.lock()) pool->remove(waiter);
}

void ContextWaiters::shutdown() {
  std::unordered_map<Waiter*, std::shared_ptr<Waiter>> taken;
  {
    const std::lock_guard lock(mutex_);
    shut_ = true;
    taken.swap(waiters_);
  }
  for (auto& [raw, waiter] : taken) {
    std::optional<NameLookupHandler> handler;
    asio::any_io_executor work;
    {
      const std::lock_guard lock(waiter->mutex);
      // The context's own shutdown: nothing is left to forget it in.
      waiter->context = nullptr;
      handler = take_handler(*waiter, work);
    }
    // Destroyed outside the lock: the handler may own a coroutine frame.
    handler.reset();
    work = nullptr;
    leave(waiter);
  }
}

}  // namespace

void NameResolution::State::enqueue(const std::shared_ptr<Waiter>& waiter, Key key) {
  bool spawn = false;
  {
    const std::lock_guard lock(mutex);
    auto& lookup = lookups[key];
    if (!lookup) {
      lookup = std::make_shared<Lookup>(std::move(key));
      queue.push_back(lookup);
      // Every idle thread takes one queued lookup; more are started while under the limit.
      if (queue.size() > idle && threads < limit) {
        ++threads;
        spawn = true;
      } else {
        wake.notify_one();
      }
    }
    lookup->waiters.push_back(waiter);
    waiter->lookup = lookup;
  }
  if (spawn) start_thread();
}

void NameResolution::State::start_thread() {
  // The pool's threads take no signals, which belong to the threads that wait for them.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::optional<std::system_error> failure;
  try {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  } catch (const std::system_error& error) {
    failure = error;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!failure) return;

  std::vector<std::shared_ptr<Waiter>> stranded;
  {
    const std::lock_guard lock(mutex);
    --threads;
    // With a thread left the queue still moves; without one, nothing would ever take it.
    if (threads == 0) stranded = drop_all();
  }
  for (const auto& waiter : stranded) complete(*waiter, failure->code(), {});
}

// A pool thread lives as long as the process: the pool is never destroyed.
void NameResolution::State::run() {
  tcp::resolver resolver(home);
  std::unique_lock lock(mutex);
  for (;;) {
    ++idle;
    wake.wait(lock, [this] { return !queue.empty(); });
    --idle;
    const std::shared_ptr<Lookup> lookup = std::move(queue.front());
    queue.pop_front();
    lookup->started = true;
    ++running;
    lock.unlock();

    error_code ec;
    NameLookupResults results;
    try {
      results = resolver.resolve(lookup->key.host, lookup->key.service,
                                 static_cast<NameLookupFlags>(lookup->key.flags), ec);
    } catch (const std::bad_alloc&) {
      ec = asio::error::no_memory;
    }

    lock.lock();
    --running;
    if (const auto it = lookups.find(lookup->key); it != lookups.end() && it->second == lookup) {
      lookups.erase(it);
    }
    const auto waiters = std::move(lookup->waiters);
    lookup->waiters.clear();
    lock.unlock();
    for (const auto& waiter : waiters) complete(*waiter, ec, results);
    lock.lock();
  }
}

void NameResolution::State::remove(const std::shared_ptr<Waiter>& waiter) {
  const std::lock_guard lock(mutex);
  const std::shared_ptr<Lookup> lookup = waiter->lookup;
  if (!lookup) return;
  auto& waiters = lookup->waiters;
  waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
  // A lookup nobody waits for any more is not started; one under way runs to its end.
  if (lookup->started || !waiters.empty()) return;
  queue.erase(std::remove(queue.begin(), queue.end(), lookup), queue.end());
  if (const auto it = lookups.find(lookup->key); it != lookups.end() && it->second == lookup) {
    lookups.erase(it);
  }
}

std::vector<std::shared_ptr<Waiter>> NameResolution::State::drop_all() {
  std::vector<std::shared_ptr<Waiter>> dropped;
  for (auto& [key, lookup] : lookups) {
    dropped.insert(dropped.end(), lookup->waiters.begin(), lookup->waiters.end());
    lookup->waiters.clear();
  }
  lookups.clear();
  queue.clear();
  return dropped;
}

NameResolution& NameResolution::process() {
  // Never destroyed: a thread may be inside getaddrinfo while the process exits.
  static NameResolution* const pool = new NameResolution(kThreadLimit);
  return *pool;
}

NameResolution::NameResolution(std::size_t thread_limit)
    : state_(std::make_shared<State>(thread_limit)) {}

NameResolutionLoad NameResolution::load() const {
  const std::lock_guard lock(state_->mutex);
  return {state_->threads, state_->running, state_->queue.size()};
}

void NameResolution::start(NameLookupHandler handler, const asio::any_io_executor& executor,
                           std::string host, std::string service, NameLookupFlags flags) {
  auto& context =
      asio::use_service<ContextWaiters>(asio::query(executor, asio::execution::context));
  const auto waiter = std::make_shared<Waiter>();
  waiter->handler.emplace(std::move(handler));
  waiter->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  waiter->context = &context;
  waiter->pool = state_;
  // A context that is shutting down takes no new work: the handler goes with it.
  if (!context.add(waiter)) return;
  auto slot = waiter->handler->get_cancellation_slot();
  if (slot.is_connected()) slot.emplace<CancelWaiter>(CancelWaiter{waiter});
  state_->enqueue(waiter, Key{std::move(host), std::move(service), static_cast<int>(flags)});
}

asio::awaitable<NameLookupOutcome> resolve_name(
    std::string_view host_text, std::string_view service_text, NameLookupFlags flags,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  const std::string host(host_text);
  const std::string service(service_text);
  const auto executor = co_await asio::this_coro::executor;
  auto& pool = NameResolution::process();
  if (!deadline) co_return co_await pool.async_resolve(executor, host, service, flags, kAsTuple);
  asio::steady_timer timer(executor, *deadline);
  auto outcome = co_await (pool.async_resolve(executor, host, service, flags, kAsTuple) ||
                           timer.async_wait(kAsTuple));
  if (outcome.index() == 1) co_return NameLookupOutcome{asio::error::timed_out, {}};
  co_return std::get<0>(std::move(outcome));
}

}  // namespace kestro::net
