#pragma once

// Small helpers that typed readers share; each works with the text Reader and with
// ContentReader alike.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestro/json/error.hpp"
#include "kestro/json/schema.hpp"

namespace kestro::json {

// Null gives none; any other value is read by `read` (a callable returning Result<T>).
template <class Source, class F>
auto read_optional(Source& src, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F>::value_type>> {
  using T = typename std::invoke_result_t<F>::value_type;
  auto null = src.read_null_if_next();
  if (!null) {
    return core::unexpected(std::move(null).error());
  }
  if (*null) {
    return std::optional<T>();
  }
  auto value = read();
  if (!value) {
    return core::unexpected(std::move(value).error());
  }
  return std::optional<T>(std::move(*value));
}

template <class Source>
Result<std::optional<std::string>> read_optional_string(Source& src) {
  return read_optional(src, [&] { return src.read_string(); });
}

// true or false; null reads as false.
template <class Source>
Result<bool> read_bool_or_null(Source& src) {
  auto null = src.read_null_if_next();
  if (!null) {
    return core::unexpected(std::move(null).error());
  }
  if (*null) {
    return false;
  }
  return src.read_bool();
}

// A unit enumeration whose values are numbered in the order of `spec.names`.
template <class E, class Source>
Result<E> read_enum(Source& src, const EnumSpec& spec) {
  auto index = src.read_unit_enum(spec);
  if (!index) {
    return core::unexpected(std::move(index).error());
  }
  return static_cast<E>(*index);
}

// A JSON array whose elements are read by `read` (a callable returning Result<T>), in order.
template <class Source, class F>
auto read_list(Source& src, F&& read, std::string_view expected = "a sequence")
    -> Result<std::vector<typename std::invoke_result_t<F>::value_type>> {
  using T = typename std::invoke_result_t<F>::value_type;
  std::vector<T> out;
  auto r = src.read_seq(expected, [&]() -> Result<void> {
    auto item = read();
    if (!item) {
      return core::unexpected(std::move(item).error());
    }
    out.push_back(std::move(*item));
    return {};
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return out;
}

// Assigns the result of a read to `target`, or returns its failure from the field callback.
#define KESTRO_JSON_SET(target, expr)                                          \
  do {                                                                         \
    auto kestro_json_value = (expr);                                           \
    if (!kestro_json_value) {                                                  \
      return ::kestro::core::unexpected(std::move(kestro_json_value).error()); \
    }                                                                          \
    (target) = std::move(*kestro_json_value);                                  \
  } while (false)

}  // namespace kestro::json
