#pragma once
// The steps that the engine's stream operations (the message reads and writes, and the reference
// reading the tests hold them to) take alike: limiting one read or write, starting an operation on
// the caller's executor, and telling the caller it was cancelled. Included by the files that
// compose such operations, never by a header.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>
#include <utility>

#include "kestro/proxy/protocols/http/line_ends.hpp"
#include "kestro/proxy/protocols/http/stream_operation.hpp"
#include "kestro/proxy/protocols/shared/connection_deadline.hpp"

namespace kestro::proxy::protocols::http::detail {

// Sets the limit of the operation about to start: in `deadline` when there is one, else in the
// stream.
inline void arm(shared::ProxyStream& stream, const ProgressLimit& limit,
                shared::ConnectionDeadline* deadline) {
  if (!limit) return;
  if (deadline != nullptr && deadline->active()) {
    deadline->expires_after(*limit);
  } else {
    stream.expires_after(*limit);
  }
}

// The operation that `arm` limited has ended: a failure that the limit caused is the time-out,
// and the limit does not run on while the connection waits for something else.
inline void disarm(const ProgressLimit& limit, shared::ConnectionDeadline* deadline,
                   boost::system::error_code& ec) {
  if (deadline == nullptr) return;
  deadline->settle(ec);
  if (limit) deadline->expires_never();
}

// Starts `steps` as an operation whose handler runs where the caller's does: on the stream's
// worker when that is the caller's executor (no type-erased executor is copied, tracked or called
// on its way), else on the caller's own. The type-erased handler's own executor type cannot be
// posted to, hence the binding either way.
template <class Signature, class Handler, class Steps>
void compose_on(shared::ProxyStream& stream, shared::CallerExecutor executor, Handler handler,
                Steps steps) {
  if (!executor) {
    auto bound = boost::asio::bind_executor(stream.get_executor(), std::move(handler));
    boost::asio::async_compose<decltype(bound), Signature>(std::move(steps), bound);
  } else {
    auto bound = boost::asio::bind_executor(std::move(*executor), std::move(handler));
    boost::asio::async_compose<decltype(bound), Signature>(std::move(steps), bound);
  }
}

// The first argument of every such operation: set only when the caller was cancelled between two
// of its steps, so that the caller's await throws as one of its own awaits would have.
inline boost::system::error_code cancelled_failure() {
  return boost::asio::error::operation_aborted;
}

// Whether the bytes `buffer` holds past what the parser took, of which the first `checked` were
// judged already, hold a line end other than CRLF; `checked` then covers them all. Called only
// when the parser wants more, so that every byte it has not taken belongs to a line it waits for
// the end of: of a head, a chunk-size line or a trailer section.
inline bool waits_on_bare_line_end(const boost::beast::flat_buffer& buffer, std::size_t& checked) {
  const auto data = buffer.data();
  const std::string_view waiting(static_cast<const char*>(data.data()), data.size());
  if (has_bare_line_end(waiting, checked)) return true;
  checked = waiting.size();
  return false;
}

}  // namespace kestro::proxy::protocols::http::detail
