#pragma once

// Name lookups for the whole process. The operating system's resolver (getaddrinfo) blocks and
// cannot be given up, so a thread that runs it is held for as long as a DNS server keeps silent,
// and any bounded set of such threads fills up with names that never answer. Here a lookup is a
// set of sockets and a timer on the caller's own event loop, with no thread of its own: /etc/hosts
// first, then the DNS servers of /etc/resolv.conf (its search list and options, read again for
// every lookup), through c-ares. Any number of lookups that hang cost one socket and one timer
// each, and delay no other. A lookup ends at its answer, at its deadline, or when its caller
// cancels it; its sockets are closed then.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace kestro::net {

using NameLookupResults = boost::asio::ip::tcp::resolver::results_type;
using NameLookupFlags = boost::asio::ip::resolver_base::flags;
using NameLookupHandler =
    boost::asio::any_completion_handler<void(boost::system::error_code, NameLookupResults)>;
using NameLookupDeadline = std::optional<std::chrono::steady_clock::time_point>;

// What the process's lookups hold at one moment.
struct NameResolutionLoad {
  std::size_t lookups = 0;  // lookups that wait for a DNS server
  std::size_t sockets = 0;  // their open sockets
};

class NameResolution {
 public:
  // The lookups of the process; made on first use, never destroyed.
  static NameResolution& process();

  NameResolution(const NameResolution&) = delete;
  NameResolution& operator=(const NameResolution&) = delete;

  // Resolves `host` and `service` with TCP hints, as tcp::resolver::async_resolve does, and
  // completes on the handler's executor (by default `executor`) with the same error codes and
  // results. The lookup runs on `executor` (serialised by a strand of it) and counts as its
  // work; when that context is destroyed first, the handler is dropped. Supports per-operation
  // cancellation of any type: the handler gets `operation_aborted` and the lookup ends.
  // Address texts and numeric services need no lookup. `address_configured`, `v4_mapped` and
  // `all_matching` are not applied.
  template <typename Token>
  auto async_resolve(const boost::asio::any_io_executor& executor, std::string_view host,
                     std::string_view service, NameLookupFlags flags, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, NameLookupResults)>(
        [](NameLookupHandler handler, const boost::asio::any_io_executor& ex, std::string h,
           std::string s, NameLookupFlags f) {
          start(std::move(handler), ex, std::move(h), std::move(s), f, std::nullopt);
        },
        token, executor, std::string(host), std::string(service), flags);
  }

  NameResolutionLoad load() const;

 private:
  NameResolution() = default;

  // Completes with `boost::asio::error::timed_out` at `deadline`, when one is given.
  static void start(NameLookupHandler handler, const boost::asio::any_io_executor& executor,
                    std::string host, std::string service, NameLookupFlags flags,
                    NameLookupDeadline deadline);

  friend boost::asio::awaitable<std::tuple<boost::system::error_code, NameLookupResults>>
  resolve_name(std::string_view host, std::string_view service, NameLookupFlags flags,
               NameLookupDeadline deadline);
};

// The outcome of one awaited lookup, as `as_tuple` gives it.
using NameLookupOutcome = std::tuple<boost::system::error_code, NameLookupResults>;

// Resolves on the calling coroutine's executor, giving up at `deadline` (none: no limit of its
// own) with `boost::asio::error::timed_out`. Cancelling the calling coroutine ends the lookup.
// `host` and `service` are copied before it suspends.
boost::asio::awaitable<NameLookupOutcome> resolve_name(std::string_view host,
                                                       std::string_view service,
                                                       NameLookupFlags flags = {},
                                                       NameLookupDeadline deadline = std::nullopt);

}  // namespace kestro::net
