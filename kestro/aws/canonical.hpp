#pragma once

// The canonical forms of a request that AWS signatures cover: the request target split into its
// parts, the URI path (normalised and encoded), the query string and header values.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::aws {

// The parts of a request target in origin form ("/path?query") or absolute form
// ("scheme://authority/path?query"). Views into the text that was split.
struct RequestTarget {
  std::string_view scheme;  // empty in origin form
  std::string_view host;    // without user information and port; empty in origin form
  std::optional<std::string_view> port;
  std::string_view path;
  std::optional<std::string_view> query;  // without the "?"; none when there is no "?"
};

// Splits a request target; a fragment is dropped. Refuses control characters, an empty text, a
// target in neither form, a malformed authority and a port that is not a decimal number.
core::Result<RequestTarget> split_request_target(std::string_view target);

// Percent-encodes every byte except the unreserved characters (A-Z a-z 0-9 - _ . ~), upper-case
// hex; "/" is kept when `keep_slash` is set (paths).
std::string uri_encode(std::string_view text, bool keep_slash);

// Decodes "%XX" sequences; a "%" without two hex digits after it stays as it is. With
// `plus_is_space` a "+" becomes a space (form-encoded query strings).
std::string percent_decode(std::string_view text, bool plus_is_space);

// Adds a leading "/", drops empty and "." segments and resolves ".." segments; a path that ended
// in "/" (or in a "." or ".." segment) keeps a trailing "/". An empty path becomes "/".
std::string normalize_uri_path(std::string_view path);

// The query string's parameters, each name and value decoded (form encoding) and then encoded
// again canonically. Empty pieces between "&" are skipped; a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> canonical_query_params(std::string_view query);

// A header value as signed: leading and trailing white space removed, every inner run of white
// space replaced by one space.
std::string canonical_header_value(std::string_view value);

}  // namespace kestro::aws
