#pragma once

// The bound on the chunk-size lines of a chunked body, which every reader of a message puts on its
// parser: the engine's readers and the response parser of a server workload's connection record.

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <cstddef>
#include <cstdint>

namespace kestro::proxy::protocols::shared {

// The longest chunk-size line of a chunked body, extensions included.
inline constexpr std::size_t kChunkLineLimit = 4 * 1024;

// Fails the read of a chunk-size line whose extensions pass kChunkLineLimit. The parser keeps a
// reference to it, so it must live as long as the parser.
struct ChunkLineGuard {
  bool exceeded = false;
  void operator()(std::uint64_t size, boost::beast::string_view extensions,
                  boost::beast::error_code& ec);
};

}  // namespace kestro::proxy::protocols::shared
