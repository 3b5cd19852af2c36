#include "kestro/types/resolvable.hpp"

namespace kestro::types {

const RE2& unresolved_regex() {
  // RE2's "$" matches only at the very end of the text, so "$X\n" is no reference.
  static const RE2 regex(std::string(R"(^\$()") + std::string(kWordCharacterClass) + "+)$");
  return regex;
}

Resolvable resolvable_from_string(std::string text) {
  if (RE2::FullMatch(text, unresolved_regex())) {
    return Resolvable::unresolved(std::move(text));
  }
  return Resolvable::resolved(std::move(text));
}

std::optional<std::string> variable_name(const Resolvable& value) {
  if (value.is_resolved()) {
    return std::nullopt;
  }
  return value.text().substr(1);
}

std::optional<std::string> resolvable_into_option(Resolvable value) {
  if (!value.is_resolved()) {
    return std::nullopt;
  }
  return std::move(value).text();
}

std::string debug_string(const Resolvable& value) {
  if (value.is_resolved()) {
    return "Resolved(**REDACTED**)";
  }
  return "Unresolved(" + value.text() + ")";
}

}  // namespace kestro::types
