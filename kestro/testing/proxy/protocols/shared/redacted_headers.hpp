#pragma once

// Redaction over whole header entries and lists, built on the engine's name check: the forms the
// event oracles and the redaction tests compare the engine's redacted copies with.

#include <span>
#include <string_view>
#include <utility>

#include "kestro/proxy/protocols/shared/redaction.hpp"

namespace kestro::proxy::protocols::shared {

// The entry with its name unchanged, and its value replaced by kRedactedValue when the name is
// listed in `names`.
inline HeaderEntry redact_headers(HeaderEntry entry, std::span<const std::string_view> names) {
  if (is_listed_header_name(entry.first, names)) entry.second = kRedactedValue;
  return entry;
}

// redact_headers with the request list.
inline HeaderEntry redact_request_header(HeaderEntry entry) {
  return redact_headers(std::move(entry), kRequestRedactionList);
}

// A new list, in the same order, with the response list applied to every entry.
inline HeaderList redact_response_headers(const HeaderList& entries) {
  HeaderList out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.push_back(redact_headers(entry, kResponseRedactionList));
  return out;
}

}  // namespace kestro::proxy::protocols::shared
