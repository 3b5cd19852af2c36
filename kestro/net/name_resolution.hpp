#pragma once

// Name lookups for the whole process. The operating system's resolver (getaddrinfo, so
// /etc/hosts and nsswitch count) blocks and cannot be cancelled, and Asio runs it on one thread
// per io_context, so one hanging lookup would hold up every other. Here lookups run on a small
// pool of threads of their own, at most `kThreadLimit` at a time, the rest wait in arrival order;
// lookups of the same (host, service, flags) that overlap share one call. A waiter can be
// cancelled at any time: it completes at once with `operation_aborted`, and the call it waited
// for runs to its end on the pool, its result dropped when nobody waits for it any more.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace kestro::net {

using NameLookupResults = boost::asio::ip::tcp::resolver::results_type;
using NameLookupFlags = boost::asio::ip::resolver_base::flags;
using NameLookupHandler =
    boost::asio::any_completion_handler<void(boost::system::error_code, NameLookupResults)>;

// What a pool is doing at one moment.
struct NameResolutionLoad {
  std::size_t threads = 0;  // started so far (they stay)
  std::size_t running = 0;  // getaddrinfo calls under way
  std::size_t queued = 0;   // lookups waiting for a thread
};

class NameResolution {
 public:
  static constexpr std::size_t kThreadLimit = 16;

  // The pool every name lookup of the process goes through; made on first use, never destroyed
  // (a thread may still be inside getaddrinfo when the process exits).
  static NameResolution& process();

  NameResolution(const NameResolution&) = delete;
  NameResolution& operator=(const NameResolution&) = delete;

  // Resolves `host` and `service` with TCP hints, as tcp::resolver::async_resolve does, and
  // completes on the handler's executor (by default `executor`) with the same error codes and
  // results. Supports per-operation cancellation of any type. While it waits it counts as work
  // of `executor`'s context; when that context is destroyed first, the handler is dropped.
  template <typename Token>
  auto async_resolve(const boost::asio::any_io_executor& executor, std::string_view host,
                     std::string_view service, NameLookupFlags flags, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, NameLookupResults)>(
        [this](NameLookupHandler handler, const boost::asio::any_io_executor& ex, std::string h,
               std::string s,
               NameLookupFlags f) { start(std::move(handler), ex, std::move(h), std::move(s), f); },
        token, executor, std::string(host), std::string(service), flags);
  }

  NameResolutionLoad load() const;

  struct State;

 private:
  explicit NameResolution(std::size_t thread_limit);

  void start(NameLookupHandler handler, const boost::asio::any_io_executor& executor,
             std::string host, std::string service, NameLookupFlags flags);

  std::shared_ptr<State> state_;
};

// The outcome of one awaited lookup, as `as_tuple` gives it.
using NameLookupOutcome = std::tuple<boost::system::error_code, NameLookupResults>;

// Resolves through the process pool on the calling coroutine's executor, giving up at
// `deadline` (none: no limit of its own) with `boost::asio::error::timed_out`. Cancelling the
// calling coroutine cancels the wait. `host` and `service` are copied before it suspends.
boost::asio::awaitable<NameLookupOutcome> resolve_name(
    std::string_view host, std::string_view service, NameLookupFlags flags = {},
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace kestro::net
