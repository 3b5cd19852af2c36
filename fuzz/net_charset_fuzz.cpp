// Content-Type values and bodies of outside HTTP answers: the charset parser and the decoders
// never crash and always give valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestro/core/encoding.hpp"
#include "kestro/net/charset.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace kestro::net;
  // The first line is a Content-Type value, the rest a body.
  const auto newline = text.find('\n');
  const std::string_view content_type = text.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  (void)content_type_charset(content_type);
  if (!kestro::core::is_valid_utf8(decode_body_text(content_type, body))) std::abort();
  for (const std::string_view encoding :
       {"utf-8", "utf-16le", "utf-16be", "windows-1252", "shift_jis", "gb18030", "iso-2022-jp",
        "x-user-defined", "replacement"}) {
    if (!kestro::core::is_valid_utf8(decode_with_bom_sniffing(body, encoding))) std::abort();
  }
  return 0;
}
