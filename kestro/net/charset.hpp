#pragma once

// Decoding of HTTP bodies to text the way browsers do it: the charset parameter of the
// Content-Type, looked up among the WHATWG encoding labels (UTF-8 when absent or unknown), a
// byte-order mark overriding the label, and U+FFFD for malformed input. Decoding never fails.

#include <optional>
#include <string>
#include <string_view>

namespace kestro::net {

// The charset parameter of a Content-Type value that is visible ASCII and parses as a media type
// ("text/plain; charset=ISO-8859-1" gives "ISO-8859-1"); none otherwise.
std::optional<std::string> content_type_charset(std::string_view content_type);

// The canonical name of the WHATWG encoding a label stands for ("latin1" gives "windows-1252");
// case and surrounding white space are ignored. None for an unknown label.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// Decodes `bytes` as the named encoding (a canonical name) after BOM sniffing: EF BB BF selects
// UTF-8, FF FE UTF-16LE and FE FF UTF-16BE, and the mark is removed. Returns UTF-8.
std::string decode_with_bom_sniffing(std::string_view bytes, std::string_view encoding);

// The whole rule: charset of `content_type` (when given), label lookup, BOM sniffing, decoding.
std::string decode_body_text(std::optional<std::string_view> content_type, std::string_view bytes);

}  // namespace kestro::net
