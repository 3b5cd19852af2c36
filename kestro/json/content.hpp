#pragma once

// Buffered content: one JSON value held in memory so that it can be read more than once (the
// untagged and internally tagged forms decide what a value is only after looking at all of it).
// Object members keep their text order and their duplicates; integers and floats stay apart.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestro/json/error.hpp"
#include "nlohmann/json.hpp"

namespace kestro::json {

struct ContentMember;

struct Content {
  using Array = std::vector<Content>;
  using Object = std::vector<ContentMember>;
  // Order: null, boolean, unsigned, signed (negative), float, text, array, object.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      value;

  bool is_null() const { return value.index() == 0; }
  const std::string* string() const { return std::get_if<std::string>(&value); }
  const Array* array() const { return std::get_if<Array>(&value); }
  const Object* object() const { return std::get_if<Object>(&value); }

  friend bool operator==(const Content&, const Content&) = default;
};

struct ContentMember {
  std::string key;
  Content value;
  friend bool operator==(const ContentMember&, const ContentMember&) = default;
};

// How a failure message describes this value ("map", "sequence", "integer `3`", ...).
std::string describe_content(const Content& content);

// The generic JSON value (objects sorted by key; of a repeated key the last value counts).
nlohmann::json json_value_from_buffered(const Content& content);

struct InternallyTagged {
  Content tag;
  // An object with the members other than the tag, or an array of the elements after the tag.
  Content rest;
};

// Splits an internally tagged value into its tag and the rest. An object gives the value of
// `tag_key` (missing: "missing field", repeated: "duplicate field") and its other members in
// order; an array gives its first element and the others (empty: "missing field"); anything else
// fails with "invalid type" and `expecting`.
Result<InternallyTagged> read_internally_tagged(const Content& content, std::string_view tag_key,
                                                std::string_view expecting);

// Identifies a variant from a tag value held in content: a text names it; an unsigned integer is
// its index ("invalid value: ..., expected variant index 0 <= i < N" when too large); any other
// value fails with "invalid type: ..., expected variant identifier".
Result<std::size_t> identify_variant(const Content& tag, std::span<const std::string_view> names);

}  // namespace kestro::json
