#pragma once
// The executor of the engine's connections: a worker is an io_context that one thread runs, and a
// connection's sockets, timers and operations stay on it from start to end. They carry the
// io_context's own executor rather than a type-erased one: a type-erased executor costs calls and
// a copy each time an operation starts, tracks work or completes, and takes 56 bytes in every
// socket and pending operation, where the io_context's takes 8.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/system_executor.hpp>
#include <optional>
#include <type_traits>

namespace kestro::proxy::protocols::shared {

using WorkerExecutor = boost::asio::io_context::executor_type;
using WorkerSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, WorkerExecutor>;

// The io_context executor under `executor`: the executor itself, or the io_context of a strand or
// any other executor on one. Throws std::invalid_argument when its context is no io_context (the
// engine's connections only run on io_contexts).
WorkerExecutor worker_executor(const boost::asio::any_io_executor& executor);

// `socket`'s connection on its io_context's own executor: a socket made on another executor (a
// test's, a tool's) hands its descriptor over, which costs two system calls; the worker's
// connections are made on the worker's executor in the first place. A closed socket gives a
// closed one. Throws boost::system::system_error when the descriptor cannot be handed over.
WorkerSocket to_worker_socket(boost::asio::ip::tcp::socket socket);

// Where the handler of an operation on a worker's stream runs: none when the caller runs on the
// worker's executor itself (the operation then binds to that, and completes without a type-erased
// executor), else the caller's own (a strand, or another context), which it keeps.
using CallerExecutor = std::optional<boost::asio::any_io_executor>;

// The CallerExecutor of `handler` for an operation on a stream of `worker`.
template <class Handler>
CallerExecutor caller_executor(const Handler& handler, const WorkerExecutor& worker) {
  using Associated =
      typename boost::asio::associated_executor<Handler, boost::asio::system_executor>::type;
  if constexpr (std::is_same_v<Associated, boost::asio::system_executor>) {
    // A handler with no executor of its own runs on the stream's.
    return std::nullopt;
  } else if constexpr (std::is_same_v<Associated, WorkerExecutor>) {
    const auto& own = boost::asio::get_associated_executor(handler);
    if (own == worker) return std::nullopt;
    return boost::asio::any_io_executor(own);
  } else {
    boost::asio::any_io_executor own = boost::asio::get_associated_executor(handler);
    if (const auto* plain = own.template target<WorkerExecutor>(); plain && *plain == worker) {
      return std::nullopt;
    }
    return own;
  }
}

}  // namespace kestro::proxy::protocols::shared
