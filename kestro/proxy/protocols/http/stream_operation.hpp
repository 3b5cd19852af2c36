#pragma once
// What the engine's message reads and writes on a ProxyStream declare alike: the limit each read or
// write is held to, and where the caller's handler runs.
#include <chrono>
#include <optional>

#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/proxy/protocols/shared/worker_executor.hpp"

namespace kestro::proxy::protocols::http {

// A per-operation limit: each read or write that makes no progress within it fails. None: no
// limit.
using ProgressLimit = std::optional<std::chrono::steady_clock::duration>;

namespace detail {
// Where a caller's handler runs: on the stream's worker, or on its own executor (see
// shared::caller_executor).
template <class Handler>
shared::CallerExecutor caller_executor(const Handler& handler, shared::ProxyStream& stream) {
  return shared::caller_executor(handler, stream.get_executor());
}
}  // namespace detail

}  // namespace kestro::proxy::protocols::http
