// Request bodies from client workloads: the JSON reading that keeps every number's text, the
// compact write-back, and the gzip and raw-deflate codecs with their output bound.
//
// Input: the first byte chooses the part, the rest is its input.
// - 0: JSON. A text that reads writes a compact text that reads again and writes the same text
//   (the write-back is stable), and that any JSON parser accepts.
// - 1, 2: gzip, raw deflate. Decoding never yields more than its bound; what decodes encodes and
//   decodes to the same bytes; and any input encodes and decodes back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kestro/proxy/protocols/http/http_body.hpp"

namespace {

namespace http = kestro::proxy::protocols::http;

// Small enough that a bomb in the corpus shows the bound without slowing the run.
constexpr std::size_t kDecodeBound = 1 << 20;

void check_json(std::string_view text) {
  auto value = http::parse_json_body_text(text);
  if (!value) return;
  const std::string written = http::json_body_text(*value);
  auto again = http::parse_json_body_text(written);
  if (!again) std::abort();
  if (http::json_body_text(*again) != written) std::abort();
  if (!nlohmann::json::accept(written)) std::abort();
}

void check_codec(const http::BodyCodec& codec, std::string_view input) {
  if (auto decoded = codec.decode(input, kDecodeBound)) {
    if (decoded->size() > kDecodeBound) std::abort();
    auto encoded = codec.encode(*decoded);
    if (!encoded) std::abort();
    auto back = codec.decode(*encoded, kDecodeBound);
    if (!back || *back != *decoded) std::abort();
  }
  auto encoded = codec.encode(input);
  if (!encoded) std::abort();
  auto back = codec.decode(*encoded, input.size());
  if (!back || *back != input) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_json(input);
      break;
    case 1:
      check_codec(http::GzipCodec(), input);
      break;
    default:
      check_codec(http::DeflateCodec(), input);
      break;
  }
  return 0;
}
