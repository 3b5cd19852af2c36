#pragma once
// The one line end the engine reads in HTTP/1.1 messages: CRLF.
#include <cstddef>
#include <string_view>

namespace kestro::proxy::protocols::http {

// Whether `bytes` hold a line end other than CRLF: an LF with no CR before it, or a CR followed by
// anything but LF. The engine reads no other line end, in heads, chunk-size lines and trailers
// alike: a peer that ends its lines otherwise is refused at once rather than waited on for a CRLF
// that never comes, and no next hop can read such a message as another one. Only the pairs of
// bytes that end at index `from` or later are judged, so that bytes judged once are not judged
// again as more of them arrive; a CR at the very end waits for the byte after it. The first byte
// has none before it: what came before `bytes` ended with a whole line.
bool has_bare_line_end(std::string_view bytes, std::size_t from = 0);
// The same judgement, as the index at which such a line end is seen (the LF, or the byte after
// the CR), or npos when there is none.
std::size_t bare_line_end_at(std::string_view bytes, std::size_t from = 0);

}  // namespace kestro::proxy::protocols::http
