#pragma once

// Resolvable values: a text from a directive that is either final or, as a whole, a reference
// "$" + name to a credential still to be fetched. The debug form never shows a resolved text,
// which may be a secret.

#include <optional>
#include <string>
#include <string_view>

#include "fmt/format.h"
#include "re2/re2.h"

namespace kestro::types {

class Resolvable {
 public:
  enum class State { kResolved, kUnresolved };

  static Resolvable resolved(std::string text) { return {State::kResolved, std::move(text)}; }
  // `text` is the whole reference, "$" included.
  static Resolvable unresolved(std::string text) { return {State::kUnresolved, std::move(text)}; }

  State state() const { return state_; }
  bool is_resolved() const { return state_ == State::kResolved; }
  // The stored text: the final value, or the reference with its "$".
  const std::string& text() const& { return text_; }
  std::string text() && { return std::move(text_); }

  friend bool operator==(const Resolvable&, const Resolvable&) = default;

 private:
  Resolvable(State state, std::string text) : state_(state), text_(std::move(text)) {}

  State state_;
  std::string text_;
};

// "$" followed by one or more word characters, and nothing else. Compiled once, shared.
const RE2& unresolved_regex();

// Unresolved when the whole text is one reference, else resolved; the text is kept unchanged.
Resolvable resolvable_from_string(std::string text);
// The reference's name without "$"; none for a resolved value.
std::optional<std::string> variable_name(const Resolvable& value);
// The final text; none for an unresolved value.
std::optional<std::string> resolvable_into_option(Resolvable value);
// "Resolved(**REDACTED**)" or "Unresolved($NAME)".
std::string debug_string(const Resolvable& value);

// Letters, marks, decimal digits and connector punctuation: the Unicode word characters. RE2's
// own \w and \b are ASCII-only, so the class is spelled out.
inline constexpr std::string_view kWordCharacterClass = R"([\p{L}\p{M}\p{Nd}\p{Pc}])";

}  // namespace kestro::types

template <>
struct fmt::formatter<kestro::types::Resolvable> : fmt::formatter<std::string_view> {
  auto format(const kestro::types::Resolvable& value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestro::types::debug_string(value), ctx);
  }
};
