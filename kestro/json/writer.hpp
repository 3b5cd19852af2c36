#pragma once

// Compact JSON writing helpers for documents whose bytes must be stable (the same text for equal
// values): strings are escaped only where JSON requires it.

#include <string>
#include <string_view>

namespace kestro::json {

// Appends `text` as a JSON string: quote and backslash escaped, \b \t \n \f \r for those
// controls, \u00xx (lower-case hex) for the other characters below U+0020; everything else,
// "/" and non-ASCII included, unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kestro::json
