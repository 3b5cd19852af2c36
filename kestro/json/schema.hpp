#pragma once

// Declarations of the records and enumerations that the typed readers fill: which keys a record
// has, in declaration order, and which of them must be present.

#include <cstddef>
#include <span>
#include <string_view>

namespace kestro::json {

// kRequired: absent fails ("missing field"). kOptional: absent (or null, by the field's reader)
// gives none, but the array form must still carry it. kDefault: absent gives the default in both
// the object and the array form.
enum class Presence { kRequired, kOptional, kDefault };

struct Field {
  std::string_view key;
  Presence presence;
};

struct RecordSpec {
  std::string_view expected;        // "struct Agent"
  std::string_view array_expected;  // "struct Agent with 1 element"
  std::span<const Field> fields;
};

struct EnumSpec {
  std::string_view expected;  // "enum DirectiveAction"
  std::span<const std::string_view> names;
};

// What a data-carrying variant holds, for the failure of a bare string naming it.
enum class VariantContent { kNewtype, kStruct };

// The most fields a record may declare (duplicates are tracked in one 64-bit mask).
inline constexpr std::size_t kMaxFields = 64;

// Entering an object or array when this many levels are open fails.
inline constexpr int kMaxOpenLevels = 127;

}  // namespace kestro::json
