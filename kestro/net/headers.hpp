#pragma once

// HTTP header lists with the checks HTTP/1.1 puts on names and values.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::net {

// A header name: one or more token characters; letters are returned lower-cased. Fails with
// "invalid HTTP header name".
core::Result<std::string> parse_header_name(std::string_view name);

// A header value: every byte but control characters other than horizontal tab (bytes 0x80 and
// above pass). Fails with "failed to parse header value".
core::Result<void> check_header_value(std::string_view value);

// An ordered list of (lower-case name, value) pairs in which a name may repeat. The mutators take
// names that are already valid and lower-case their letters.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Adds one more value under `name`; existing values stay.
  void append(std::string_view name, std::string_view value);
  // Replaces every value under `name` with `value`.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  bool contains(std::string_view name) const;
  // The first value under `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace kestro::net
