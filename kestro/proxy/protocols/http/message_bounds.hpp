#pragma once
// The bounds the engine reads HTTP/1.1 messages under, and how a read that failed is told: what
// the head readers, the body readers and the writers share, without the stream operations.
#include <boost/beast/core/error.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "kestro/proxy/protocols/shared/chunk_line_guard.hpp"

namespace kestro::proxy::protocols::http {

// The largest request or response head the engine reads.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The most a message's bytes read ahead of the parser may take. A trailer section and a chunk-size
// line are parsed whole from there, so this bounds them too (and keeps every field that the
// parser stores well below the length at which it would throw).
inline constexpr std::size_t kReadAheadLimit = 64 * 1024;

// The largest Content-Length passed on: next hops commonly read the length as a signed 64-bit
// number, and one beyond it would be read as another length, or none.
inline constexpr std::uint64_t kContentLengthLimit = std::numeric_limits<std::int64_t>::max();

// What a read of a message under the engine's bounds failed of, for a log line: the bound that
// was passed or the parser's or transport's own text. `in_head`: the head was being read.
std::string read_failure_text(const boost::beast::error_code& ec,
                              const shared::ChunkLineGuard& guard, bool in_head);

// Whether a read failed because the peer broke the message (malformed, or over a bound) rather
// than because the transport failed or ended.
bool is_message_fault(const boost::beast::error_code& ec);

}  // namespace kestro::proxy::protocols::http
