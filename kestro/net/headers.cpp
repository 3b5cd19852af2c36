#include "kestro/net/headers.hpp"

#include <algorithm>

namespace kestro::net {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto l = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return l(x) == l(y);
         });
}

}  // namespace

core::Result<std::string> parse_header_name(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      }))
    return core::fail("invalid HTTP header name");
  return lower(name);
}

core::Result<void> check_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return core::fail("failed to parse header value");
  }
  return {};
}

void HeaderMap::append(std::string_view name, std::string_view value) {
  entries_.emplace_back(lower(name), std::string(value));
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  remove(name);
  append(name, value);
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equals_ignoring_case(e.first, name); });
}

bool HeaderMap::contains(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (equals_ignoring_case(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_) {
    if (equals_ignoring_case(n, name)) out.push_back(v);
  }
  return out;
}

}  // namespace kestro::net
