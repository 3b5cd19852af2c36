#pragma once

// Reads typed values from buffered content, with the same operations as the text Reader, so
// that one typed reader serves both. Failures carry no position (the text reader that buffered
// the value gives them its own). Differences from the text: an enumeration may also be a
// one-member object whose content is an empty object ("unit" accepts {} unless disabled), other
// kinds fail with "expected string or map", and an array form with elements left over fails with
// "invalid length N, expected M elements in sequence".

#include <cstdint>
#include <string>
#include <string_view>

#include "kestro/json/content.hpp"
#include "kestro/json/error.hpp"
#include "kestro/json/reader.hpp"
#include "kestro/json/schema.hpp"

namespace kestro::json {

class ContentReader {
 public:
  explicit ContentReader(const Content& content, bool empty_map_is_unit = true)
      : current_(&content), empty_map_is_unit_(empty_map_is_unit) {}

  Kind peek() const;
  // The value under the cursor.
  const Content& current() const { return *current_; }
  Error error(std::string problem) const { return Error(std::move(problem)); }
  Error located(Error e) const { return e; }

  Result<bool> read_null_if_next() { return current_->is_null(); }
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  Result<void> skip_value() { return {}; }
  Result<Content> buffer_value() { return *current_; }
  Error invalid_type_here(std::string_view expected) const;

  Result<std::size_t> read_unit_enum(const EnumSpec& spec);

  template <class F>
  Result<void> read_record(const RecordSpec& spec, F&& read_field);
  template <class F>
  Result<void> read_seq(std::string_view expected, F&& read_element);
  template <class F>
  Result<void> read_string_map(std::string_view expected, F&& on_member);
  template <class F>
  Result<std::size_t> read_variant(const EnumSpec& spec, VariantContent content, F&& read_content);

 private:
  // Restores the cursor when a nested read returns.
  class Visit {
   public:
    Visit(ContentReader& reader, const Content& content)
        : reader_(reader), saved_(reader.current_) {
      reader_.current_ = &content;
    }
    ~Visit() { reader_.current_ = saved_; }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;

   private:
    ContentReader& reader_;
    const Content* saved_;
  };

  // The variant named by an enumeration value and its content (null when absent).
  struct Named {
    std::size_t index;
    const Content* content;
  };
  Result<Named> read_enum_name(const EnumSpec& spec) const;

  const Content* current_;
  bool empty_map_is_unit_;
};

std::string elements_in_sequence(std::size_t count);

template <class F>
Result<void> ContentReader::read_record(const RecordSpec& spec, F&& read_field) {
  if (const auto* object = current_->object()) {
    std::uint64_t seen = 0;
    for (const auto& member : *object) {
      std::size_t index = spec.fields.size();
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].key == member.key) {
          index = i;
          break;
        }
      }
      if (index == spec.fields.size()) {
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) {
        return fail(duplicate_field(member.key));
      }
      seen |= bit;
      Visit visit(*this, member.value);
      if (auto r = read_field(index); !r) {
        return r;
      }
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].presence == Presence::kRequired && !(seen & (std::uint64_t{1} << i))) {
        return fail(missing_field(spec.fields[i].key));
      }
    }
    return {};
  }
  if (const auto* array = current_->array()) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (i >= array->size()) {
        for (std::size_t j = i; j < spec.fields.size(); ++j) {
          if (spec.fields[j].presence != Presence::kDefault) {
            return fail(invalid_length(i, spec.array_expected));
          }
        }
        return {};
      }
      Visit visit(*this, (*array)[i]);
      if (auto r = read_field(i); !r) {
        return r;
      }
    }
    if (array->size() > spec.fields.size()) {
      return fail(invalid_length(array->size(), elements_in_sequence(spec.fields.size())));
    }
    return {};
  }
  return core::unexpected(invalid_type_here(spec.expected));
}

template <class F>
Result<void> ContentReader::read_seq(std::string_view expected, F&& read_element) {
  const auto* array = current_->array();
  if (array == nullptr) {
    return core::unexpected(invalid_type_here(expected));
  }
  for (const auto& item : *array) {
    Visit visit(*this, item);
    if (auto r = read_element(); !r) {
      return r;
    }
  }
  return {};
}

template <class F>
Result<void> ContentReader::read_string_map(std::string_view expected, F&& on_member) {
  const auto* object = current_->object();
  if (object == nullptr) {
    return core::unexpected(invalid_type_here(expected));
  }
  for (const auto& member : *object) {
    const auto* value = member.value.string();
    if (value == nullptr) {
      Visit visit(*this, member.value);
      return core::unexpected(invalid_type_here("a string"));
    }
    on_member(std::string(member.key), std::string(*value));
  }
  return {};
}

template <class F>
Result<std::size_t> ContentReader::read_variant(const EnumSpec& spec, VariantContent content,
                                                F&& read_content) {
  auto named = read_enum_name(spec);
  if (!named) {
    return core::unexpected(std::move(named).error());
  }
  const std::string_view kind =
      content == VariantContent::kNewtype ? "newtype variant" : "struct variant";
  if (named->content == nullptr) {
    return fail(invalid_type("unit variant", kind));
  }
  if (content == VariantContent::kStruct && named->content->object() == nullptr &&
      named->content->array() == nullptr) {
    return fail(invalid_type(describe_content(*named->content), kind));
  }
  Visit visit(*this, *named->content);
  if (auto r = read_content(named->index); !r) {
    return core::unexpected(std::move(r).error());
  }
  return named->index;
}

}  // namespace kestro::json
