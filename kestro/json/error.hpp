#pragma once

// Failures of the strict JSON reader and the problem texts it shares with the typed readers built
// on it. A failure read from text carries the line and column where it was detected; one raised
// while reading buffered content has none until a text reader gives it its own position.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestro/core/error.hpp"
#include "kestro/core/result.hpp"

namespace kestro::json {

class Error {
 public:
  Error() = default;
  explicit Error(std::string problem) : problem_(std::move(problem)) {}
  Error(std::string problem, std::size_t line, std::size_t column)
      : problem_(std::move(problem)), line_(line), column_(column) {}

  // The problem alone, without a position ("missing field `id`").
  const std::string& problem() const { return problem_; }
  bool has_position() const { return line_ != 0; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

  // The problem followed by " at line L column C" when the failure has a position.
  std::string message() const;
  core::Error to_core() const { return core::Error(message()); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string problem_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

template <class T>
using Result = core::Result<T, Error>;

inline core::Unexpected<Error> fail(std::string problem) {
  return core::Unexpected<Error>(Error(std::move(problem)));
}

// Problem texts.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// How quote_escaped writes a NUL character.
enum class NulEscape {
  kUnicode,  // \u{0}, like every other control character
  kZero,     // \0
};

// `text` in double quotes, with backslash escapes for quotes, backslashes and control characters
// (\n, \r, \t, else \u{hex}) so that it always stays on one line.
std::string quote_escaped(std::string_view text, NulEscape nul);

// Renderings of a value found where another was expected.
// "string " + quote_escaped(text, NulEscape::kUnicode).
std::string describe_string(std::string_view text);
std::string describe_unsigned(std::uint64_t value);
std::string describe_signed(std::int64_t value);
std::string describe_float(double value);
std::string describe_bool(bool value);

}  // namespace kestro::json
