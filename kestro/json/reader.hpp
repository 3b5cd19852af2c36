#pragma once

// The strict pull reader: reads JSON text straight into typed records in one pass, without a tree
// of the whole text. Whitespace is space, tab, line feed and carriage return; strings must be
// UTF-8 without raw control characters; failures carry the problem text and the line and column
// (bytes, from 1) where it was detected. Every object or array entered counts one level, and
// entering one while 127 are open fails with "recursion limit exceeded".
//
// The typed readers are written once against the operations below, which ContentReader offers
// too, so that a record can be read from the text or from buffered content.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "kestro/json/content.hpp"
#include "kestro/json/error.hpp"
#include "kestro/json/schema.hpp"

namespace kestro::json {

enum class Kind : std::uint8_t {
  kNull,
  kBool,
  kNumber,
  kString,
  kArray,
  kObject,
  kEnd,      // no more text
  kInvalid,  // a byte that starts no JSON value
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the next value (whitespace skipped), without consuming it.
  Kind peek();
  std::size_t offset() const { return pos_; }

  // A failure located at the next unread byte, or at `offset`.
  Error error(std::string problem) const { return error_at(pos_, std::move(problem)); }
  Error error_at(std::size_t offset, std::string problem) const;
  // Gives a failure without a position (one from buffered content) the current position.
  Error located(Error e) const;

  // Whitespace to the end of the text, else "trailing characters".
  Result<void> finish();

  // Consumes a null when one comes next; tells whether it did.
  Result<bool> read_null_if_next();
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  // An integer in [0, max]; other numbers fail with "invalid value" (out of range integers) or
  // "invalid type" (floats), naming `expected` ("u16").
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  // An integer in [min, max], with the same failures ("i64").
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  // Checks one value for syntax only and moves past it.
  Result<void> skip_value();
  // Reads one value of any kind into buffered content.
  Result<Content> buffer_value();
  // The "invalid type" failure for the next value (or the syntax failure met while looking at it).
  Error invalid_type_here(std::string_view expected);

  // An enumeration without data: a string naming it, or {"name": null}.
  Result<std::size_t> read_unit_enum(const EnumSpec& spec);

  // A record: an object read by keys, or an array of the fields' values in declaration order.
  // `read_field(i)` reads the value of field i from this reader.
  template <class F>
  Result<void> read_record(const RecordSpec& spec, F&& read_field);
  // A list: `read_element()` reads each element from this reader.
  template <class F>
  Result<void> read_seq(std::string_view expected, F&& read_element);
  // An object whose values are all strings; `on_member(key, value)` for each member in order.
  template <class F>
  Result<void> read_string_map(std::string_view expected, F&& on_member);
  // An externally tagged value with data: {"tag": content}. `read_content(i)` reads the content of
  // variant i from this reader. Returns the variant's index.
  template <class F>
  Result<std::size_t> read_variant(const EnumSpec& spec, VariantContent content, F&& read_content);

  // A key met while walking an object, with the offset of its opening quote.
  struct MemberKey {
    std::string text;
    std::size_t offset;
  };
  // Walks the object that comes next: `on_member(const MemberKey&)` reads (or skips) each value.
  // Returns the offset of the closing brace, which is consumed.
  template <class F>
  Result<std::size_t> read_members(F&& on_member);
  // Walks the array that comes next: `on_element(std::size_t index)` reads each of at most `max`
  // elements; more fail with "trailing characters". Returns the number of elements read; the
  // closing bracket is consumed.
  template <class F>
  Result<std::size_t> read_elements(std::size_t max, F&& on_element);
  // The offset of the closing bracket of the last array walked (for "invalid length" failures).
  std::size_t last_close() const { return last_close_; }

 private:
  struct Key {
    std::string_view text;
    std::size_t offset;
  };

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
        break;
      }
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }

  Result<void> enter();
  void leave() { --depth_; }

  // Object protocol: the next key (none at the closing brace, which stays unread), then ":".
  Result<std::optional<Key>> next_key(bool& first);
  Result<void> expect_colon();
  // Array protocol: whether another element follows (the closing bracket stays unread).
  Result<bool> next_element(bool& first);
  // After the last expected element of a record's array form.
  Result<void> end_record_array();

  Result<void> parse_ident(std::string_view rest);
  // The string at pos_ (an opening quote); `scratch` holds it when it had escapes.
  Result<std::string_view> parse_string_view(std::string& scratch);
  Result<void> parse_string(std::string& out);
  Result<void> parse_escape(std::string& out);
  Result<std::uint16_t> parse_hex4();

  struct Number {
    enum class Type { kUnsigned, kSigned, kFloat } type;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Result<Number> parse_number();
  Result<void> scan_number();
  static std::string describe(const Number& n);
  Result<Content> buffer_at_depth();

  std::size_t unit_variant_index(const EnumSpec& spec, std::string_view name, bool& found);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t last_close_ = 0;
  std::string key_scratch_;
};

// Reads one JSON value of any kind into buffered content.
inline Result<Content> buffer_json_content(Reader& reader) { return reader.buffer_value(); }

// Parses a whole text (one value, then only whitespace) into buffered content.
Result<Content> parse_content(std::string_view text);

// Reads a whole text with `read` (a function of Reader& returning Result<T>), then requires the
// end of the text.
template <class F>
auto read_document(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader reader(text);
  auto value = read(reader);
  if (!value) {
    return value;
  }
  if (auto end = reader.finish(); !end) {
    return core::unexpected(std::move(end).error());
  }
  return value;
}

// ---- templates ----

template <class F>
Result<std::size_t> Reader::read_members(F&& on_member) {
  if (peek() != Kind::kObject) {
    return core::unexpected(error("expected value"));
  }
  if (auto e = enter(); !e) {
    return core::unexpected(std::move(e).error());
  }
  ++pos_;
  bool first = true;
  for (;;) {
    auto key = next_key(first);
    if (!key) {
      return core::unexpected(std::move(key).error());
    }
    if (!*key) {
      break;
    }
    MemberKey member{std::string((**key).text), (**key).offset};
    if (auto c = expect_colon(); !c) {
      return core::unexpected(std::move(c).error());
    }
    if (auto r = on_member(member); !r) {
      return core::unexpected(std::move(r).error());
    }
  }
  const std::size_t close = pos_;
  ++pos_;
  leave();
  return close;
}

template <class F>
Result<std::size_t> Reader::read_elements(std::size_t max, F&& on_element) {
  if (peek() != Kind::kArray) {
    return core::unexpected(error("expected value"));
  }
  if (auto e = enter(); !e) {
    return core::unexpected(std::move(e).error());
  }
  ++pos_;
  bool first = true;
  std::size_t count = 0;
  while (count < max) {
    auto more = next_element(first);
    if (!more) {
      return core::unexpected(std::move(more).error());
    }
    if (!*more) {
      break;
    }
    if (auto r = on_element(count); !r) {
      return core::unexpected(std::move(r).error());
    }
    ++count;
  }
  skip_ws();
  last_close_ = pos_;
  if (auto end = end_record_array(); !end) {
    return core::unexpected(std::move(end).error());
  }
  leave();
  return count;
}

template <class F>
Result<void> Reader::read_record(const RecordSpec& spec, F&& read_field) {
  const Kind kind = peek();
  if (kind == Kind::kObject) {
    if (auto e = enter(); !e) {
      return e;
    }
    ++pos_;
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
      auto key = next_key(first);
      if (!key) {
        return core::unexpected(std::move(key).error());
      }
      if (!*key) {
        break;
      }
      const Key k = **key;
      std::size_t index = spec.fields.size();
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].key == k.text) {
          index = i;
          break;
        }
      }
      if (index == spec.fields.size()) {
        if (auto c = expect_colon(); !c) {
          return c;
        }
        if (auto s = skip_value(); !s) {
          return s;
        }
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) {
        return core::unexpected(error_at(k.offset, duplicate_field(k.text)));
      }
      seen |= bit;
      if (auto c = expect_colon(); !c) {
        return c;
      }
      if (auto r = read_field(index); !r) {
        return r;
      }
    }
    const std::size_t close = pos_;
    ++pos_;
    leave();
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].presence == Presence::kRequired && !(seen & (std::uint64_t{1} << i))) {
        return core::unexpected(error_at(close, missing_field(spec.fields[i].key)));
      }
    }
    return {};
  }
  if (kind == Kind::kArray) {
    if (auto e = enter(); !e) {
      return e;
    }
    ++pos_;
    bool first = true;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      auto more = next_element(first);
      if (!more) {
        return core::unexpected(std::move(more).error());
      }
      if (!*more) {
        for (std::size_t j = i; j < spec.fields.size(); ++j) {
          if (spec.fields[j].presence != Presence::kDefault) {
            return core::unexpected(error(invalid_length(i, spec.array_expected)));
          }
        }
        break;
      }
      if (auto r = read_field(i); !r) {
        return r;
      }
    }
    if (auto end = end_record_array(); !end) {
      return end;
    }
    leave();
    return {};
  }
  return core::unexpected(invalid_type_here(spec.expected));
}

template <class F>
Result<void> Reader::read_seq(std::string_view expected, F&& read_element) {
  if (peek() != Kind::kArray) {
    return core::unexpected(invalid_type_here(expected));
  }
  if (auto e = enter(); !e) {
    return e;
  }
  ++pos_;
  bool first = true;
  for (;;) {
    auto more = next_element(first);
    if (!more) {
      return core::unexpected(std::move(more).error());
    }
    if (!*more) {
      break;
    }
    if (auto r = read_element(); !r) {
      return r;
    }
  }
  ++pos_;
  leave();
  return {};
}

template <class F>
Result<void> Reader::read_string_map(std::string_view expected, F&& on_member) {
  if (peek() != Kind::kObject) {
    return core::unexpected(invalid_type_here(expected));
  }
  if (auto e = enter(); !e) {
    return e;
  }
  ++pos_;
  bool first = true;
  for (;;) {
    auto key = next_key(first);
    if (!key) {
      return core::unexpected(std::move(key).error());
    }
    if (!*key) {
      break;
    }
    std::string name((**key).text);
    if (auto c = expect_colon(); !c) {
      return c;
    }
    auto value = read_string();
    if (!value) {
      return core::unexpected(std::move(value).error());
    }
    on_member(std::move(name), std::move(*value));
  }
  ++pos_;
  leave();
  return {};
}

template <class F>
Result<std::size_t> Reader::read_variant(const EnumSpec& spec, VariantContent content,
                                         F&& read_content) {
  const Kind kind = peek();
  if (kind == Kind::kString) {
    const std::size_t start = pos_;
    auto name = parse_string_view(key_scratch_);
    if (!name) {
      return core::unexpected(std::move(name).error());
    }
    bool found = false;
    unit_variant_index(spec, *name, found);
    if (!found) {
      return core::unexpected(error_at(start, unknown_variant(*name, spec.names)));
    }
    return core::unexpected(error_at(
        start,
        invalid_type("unit variant",
                     content == VariantContent::kNewtype ? "newtype variant" : "struct variant")));
  }
  if (kind == Kind::kEnd) {
    return core::unexpected(error("EOF while parsing a value"));
  }
  if (kind != Kind::kObject) {
    return core::unexpected(error("expected value"));
  }
  if (auto e = enter(); !e) {
    return core::unexpected(std::move(e).error());
  }
  ++pos_;
  const Kind name_kind = peek();
  if (name_kind == Kind::kEnd) {
    return core::unexpected(error("EOF while parsing a value"));
  }
  if (name_kind != Kind::kString) {
    if (!at_end() && text_[pos_] == '}') {
      return core::unexpected(error("expected value"));
    }
    return core::unexpected(invalid_type_here("variant identifier"));
  }
  const std::size_t start = pos_;
  auto name = parse_string_view(key_scratch_);
  if (!name) {
    return core::unexpected(std::move(name).error());
  }
  bool found = false;
  const std::size_t index = unit_variant_index(spec, *name, found);
  if (!found) {
    return core::unexpected(error_at(start, unknown_variant(*name, spec.names)));
  }
  if (auto c = expect_colon(); !c) {
    return core::unexpected(std::move(c).error());
  }
  if (auto r = read_content(index); !r) {
    return core::unexpected(std::move(r).error());
  }
  skip_ws();
  if (at_end()) {
    return core::unexpected(error("EOF while parsing an object"));
  }
  if (text_[pos_] != '}') {
    return core::unexpected(error("expected value"));
  }
  ++pos_;
  leave();
  return index;
}

}  // namespace kestro::json
