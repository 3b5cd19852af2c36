#pragma once

// How an HTTP/2 session hands the payload of its DATA frames to an owner that seals the bytes for
// the wire itself (TLS): straight from the request's body, without a copy into the output first.

#include <string>
#include <string_view>

namespace kestro::rpc {

class DataWriting {
 public:
  virtual ~DataWriting() = default;
  // The bytes in `out` go out first, then `bytes` (a whole frame, or a frame's payload when its
  // head ended `out`). `bytes` is valid during the call only: what the writer cannot put on its
  // way at once it appends to `out`.
  virtual void write_data(std::string& out, std::string_view bytes) = 0;
};

}  // namespace kestro::rpc
