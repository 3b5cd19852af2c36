#include "kestro/proxy/protocols/http/http_headers/redaction.hpp"

namespace kestro::proxy::protocols::http::http_headers {
namespace {

// KELVIN SIGN (U+212A) in UTF-8. It is the only character outside ASCII whose lower case lies in
// ASCII ("k"); every other one lower-cases to a character that no listed name contains.
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares the Unicode lower case of `name` with `listed` (lower-case ASCII) without building it.
bool lower_equals(std::string_view name, std::string_view listed) {
  std::size_t at = 0;
  for (const char expected : listed) {
    if (at == name.size()) return false;
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x80) {
      if (ascii_lower(name[at]) != expected) return false;
      ++at;
    } else if (name.substr(at, kKelvinSign.size()) == kKelvinSign) {
      if (expected != 'k') return false;
      at += kKelvinSign.size();
    } else {
      return false;
    }
  }
  return at == name.size();
}

}  // namespace

bool is_listed_header_name(std::string_view name, std::span<const std::string_view> names) {
  for (const std::string_view listed : names) {
    if (lower_equals(name, listed)) return true;
  }
  return false;
}

HeaderEntry redact_headers(HeaderEntry entry, std::span<const std::string_view> names) {
  if (is_listed_header_name(entry.first, names)) entry.second = kRedactedValue;
  return entry;
}

HeaderEntry redact_request_header(HeaderEntry entry) {
  return redact_headers(std::move(entry), kRequestRedactionList);
}

HeaderEntry redact_request_header(std::string_view name, std::string_view value) {
  if (is_listed_header_name(name, kRequestRedactionList)) {
    return {std::string(name), std::string(kRedactedValue)};
  }
  return {std::string(name), std::string(value)};
}

HeaderList redact_response_headers(const HeaderList& entries) {
  HeaderList out;
  out.reserve(entries.size());
  for (const auto& [name, value] : entries) {
    if (is_listed_header_name(name, kResponseRedactionList)) {
      out.emplace_back(name, kRedactedValue);
    } else {
      out.emplace_back(name, value);
    }
  }
  return out;
}

}  // namespace kestro::proxy::protocols::http::http_headers
