#pragma once

// application/x-www-form-urlencoded, as HTML forms and URL query strings use it: ASCII letters,
// digits and "*", "-", ".", "_" stay as they are, a space becomes "+", every other byte becomes
// "%" and two upper-case hex digits (so ":" and "/" are encoded too).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::net {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Encodes one name or value.
std::string form_urlencode(std::string_view text);
void append_form_urlencoded(std::string& out, std::string_view text);

// "a=1&b=x+y" from the pairs, in order.
std::string form_urlencoded_serialize(const FormPairs& pairs);

// Splits at "&" (empty pieces skipped) and at the first "=" of each piece, reads "+" as a space
// and percent-decodes; bytes that are not UTF-8 become U+FFFD. Never fails.
FormPairs form_urlencoded_parse(std::string_view input);

}  // namespace kestro::net
