#include "kestro/json/content.hpp"

#include "fmt/format.h"
#include "kestro/json/content_reader.hpp"

namespace kestro::json {

std::string describe_content(const Content& content) {
  struct Describe {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return describe_bool(b); }
    std::string operator()(std::uint64_t u) const { return describe_unsigned(u); }
    std::string operator()(std::int64_t i) const { return describe_signed(i); }
    std::string operator()(double f) const { return describe_float(f); }
    std::string operator()(const std::string& s) const { return describe_string(s); }
    std::string operator()(const Content::Array&) const { return "sequence"; }
    std::string operator()(const Content::Object&) const { return "map"; }
  };
  return std::visit(Describe{}, content.value);
}

nlohmann::json json_value_from_buffered(const Content& content) {
  struct Convert {
    nlohmann::json operator()(std::monostate) const { return nullptr; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(std::uint64_t u) const { return u; }
    nlohmann::json operator()(std::int64_t i) const { return i; }
    nlohmann::json operator()(double f) const { return f; }
    nlohmann::json operator()(const std::string& s) const { return s; }
    nlohmann::json operator()(const Content::Array& items) const {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : items) {
        out.push_back(json_value_from_buffered(item));
      }
      return out;
    }
    nlohmann::json operator()(const Content::Object& members) const {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& m : members) {
        out[m.key] = json_value_from_buffered(m.value);
      }
      return out;
    }
  };
  return std::visit(Convert{}, content.value);
}

Result<InternallyTagged> read_internally_tagged(const Content& content, std::string_view tag_key,
                                                std::string_view expecting) {
  if (const auto* object = content.object()) {
    const Content* tag = nullptr;
    Content::Object rest;
    for (const auto& member : *object) {
      if (member.key == tag_key) {
        if (tag != nullptr) {
          return fail(duplicate_field(tag_key));
        }
        tag = &member.value;
      } else {
        rest.push_back(member);
      }
    }
    if (tag == nullptr) {
      return fail(missing_field(tag_key));
    }
    InternallyTagged out{*tag, Content{}};
    out.rest.value = std::move(rest);
    return out;
  }
  if (const auto* array = content.array()) {
    if (array->empty()) {
      return fail(missing_field(tag_key));
    }
    InternallyTagged out{array->front(), Content{}};
    out.rest.value = Content::Array(array->begin() + 1, array->end());
    return out;
  }
  return fail(invalid_type(describe_content(content), expecting));
}

Result<std::size_t> identify_variant(const Content& tag, std::span<const std::string_view> names) {
  if (const auto* name = tag.string()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *name) {
        return i;
      }
    }
    return fail(unknown_variant(*name, names));
  }
  if (const auto* index = std::get_if<std::uint64_t>(&tag.value)) {
    if (*index < names.size()) {
      return static_cast<std::size_t>(*index);
    }
    return fail(invalid_value(describe_unsigned(*index),
                              fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return fail(invalid_type(describe_content(tag), "variant identifier"));
}

// ---- ContentReader ----

std::string elements_in_sequence(std::size_t count) {
  return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

Kind ContentReader::peek() const {
  switch (current_->value.index()) {
    case 0:
      return Kind::kNull;
    case 1:
      return Kind::kBool;
    case 2:
    case 3:
    case 4:
      return Kind::kNumber;
    case 5:
      return Kind::kString;
    case 6:
      return Kind::kArray;
    default:
      return Kind::kObject;
  }
}

Error ContentReader::invalid_type_here(std::string_view expected) const {
  return Error(invalid_type(describe_content(*current_), expected));
}

Result<std::string> ContentReader::read_string(std::string_view expected) {
  if (const auto* s = current_->string()) {
    return *s;
  }
  return core::unexpected(invalid_type_here(expected));
}

Result<bool> ContentReader::read_bool(std::string_view expected) {
  if (const auto* b = std::get_if<bool>(&current_->value)) {
    return *b;
  }
  return core::unexpected(invalid_type_here(expected));
}

Result<std::uint64_t> ContentReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (const auto* u = std::get_if<std::uint64_t>(&current_->value)) {
    if (*u > max) {
      return fail(invalid_value(describe_unsigned(*u), expected));
    }
    return *u;
  }
  if (const auto* i = std::get_if<std::int64_t>(&current_->value)) {
    return fail(invalid_value(describe_signed(*i), expected));
  }
  return core::unexpected(invalid_type_here(expected));
}

Result<ContentReader::Named> ContentReader::read_enum_name(const EnumSpec& spec) const {
  std::string_view name;
  const Content* content = nullptr;
  if (const auto* s = current_->string()) {
    name = *s;
  } else if (const auto* object = current_->object()) {
    if (object->size() != 1) {
      return fail(invalid_value("map", "map with a single key"));
    }
    name = object->front().key;
    content = &object->front().value;
  } else {
    return core::unexpected(invalid_type_here("string or map"));
  }
  for (std::size_t i = 0; i < spec.names.size(); ++i) {
    if (spec.names[i] == name) {
      return Named{i, content};
    }
  }
  return fail(unknown_variant(name, spec.names));
}

Result<std::size_t> ContentReader::read_unit_enum(const EnumSpec& spec) {
  auto named = read_enum_name(spec);
  if (!named) {
    return core::unexpected(std::move(named).error());
  }
  const Content* content = named->content;
  if (content == nullptr || content->is_null()) {
    return named->index;
  }
  if (empty_map_is_unit_ && content->object() != nullptr && content->object()->empty()) {
    return named->index;
  }
  return fail(invalid_type(describe_content(*content), "unit"));
}

}  // namespace kestro::json
