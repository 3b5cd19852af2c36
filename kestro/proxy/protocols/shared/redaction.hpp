#pragma once

// Redaction of credential-bearing headers in the copies of a message's headers that the engine
// keeps for logs and access events. The message that is forwarded keeps its real values.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::proxy::protocols::shared {

// One header: name and value. A name that repeats has one entry per value.
using HeaderEntry = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderEntry>;

inline constexpr std::string_view kRedactedValue = "***REDACTED***";

// Request headers that carry credentials. proxy-authorization is here because a client's proxy
// credentials would otherwise reach every access event in the clear.
inline constexpr std::array<std::string_view, 5> kRequestRedactionList{
    "authorization", "cookie", "proxy-authorization", "x-amz-security-token", "x-vault-token"};
inline constexpr std::array<std::string_view, 1> kResponseRedactionList{"set-cookie"};

// Whether `name`, lower-cased, is one of `names` (lower-case ASCII). Lower-casing follows
// Unicode, so a name that only lower-cases to a listed one (KELVIN SIGN for "k", U+0130 for
// "i") also matches.
bool is_listed_header_name(std::string_view name, std::span<const std::string_view> names);

// The entry for a request header the caller keeps, its value replaced by kRedactedValue when the
// name is in the request list: a value that is redacted is never copied.
HeaderEntry redact_request_header(std::string_view name, std::string_view value);

}  // namespace kestro::proxy::protocols::shared
