// The strict JSON reader over arbitrary bytes: buffering, skipping and a typed record read must
// never crash, and whatever buffers must survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestro/json/content.hpp"
#include "kestro/json/content_reader.hpp"
#include "kestro/json/reader.hpp"

namespace {

using namespace kestro::json;

constexpr Field kFields[] = {{"name", Presence::kRequired},
                             {"port", Presence::kOptional},
                             {"on", Presence::kDefault},
                             {"kind", Presence::kDefault}};
constexpr RecordSpec kRecord{"struct R", "struct R with 4 elements", kFields};
constexpr std::string_view kKinds[] = {"a", "b"};
constexpr EnumSpec kKind{"enum Kind", kKinds};

template <class Source>
Result<void> read_record(Source& src) {
  return src.read_record(kRecord, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0:
        return src.read_string().transform([](auto&&) {});
      case 1:
        return src.read_unsigned(65535, "u16").transform([](auto) {});
      case 2:
        return src.read_bool().transform([](auto) {});
      default:
        return src.read_unit_enum(kKind).transform([](auto) {});
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto content = parse_content(text);
  {
    Reader skipper(text);
    auto skipped = skipper.skip_value();
    if (content && !skipped) {
      std::abort();
    }
  }
  (void)read_document(text, [](Reader& r) { return read_record(r); });
  if (content) {
    ContentReader from_content(*content);
    (void)read_record(from_content);
    const std::string written = json_value_from_buffered(*content).dump();
    auto again = parse_content(written);
    if (!again) {
      std::abort();
    }
    if (json_value_from_buffered(*again) != json_value_from_buffered(*content)) {
      std::abort();
    }
  }
  return 0;
}
