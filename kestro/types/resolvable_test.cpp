#include "kestro/types/resolvable.hpp"

#include <gtest/gtest.h>

namespace kestro::types {
namespace {

TEST(Resolvable, FromString) {
  const struct {
    std::string text;
    bool unresolved;
  } cases[] = {
      {"$CREDENTIAL", true},
      {"$X", true},
      {"$pass_1", true},
      {"$caf\xc3\xa9", true},  // letters beyond ASCII are word characters
      {"$a\xcc\x81", true},    // so are combining marks
      {"$\xd9\xa3", true},     // and decimal digits of other scripts
      {"$a\xe2\x80\xbf"
       "b",
       true},  // and connector punctuation (U+203F)
      {"Bearer $CREDENTIAL", false},
      {"$", false},
      {"$A-B", false},
      {"", false},
      {"$X\n", false},  // the end anchor matches only at the very end
      {"key$ID", false},
      {"$KEY ID", false},
      {"$\xe2\x82\xac", false},  // a currency sign is no word character
  };
  for (const auto& c : cases) {
    const Resolvable r = resolvable_from_string(c.text);
    EXPECT_EQ(!r.is_resolved(), c.unresolved) << c.text;
    EXPECT_EQ(r.text(), c.text);
  }
}

TEST(Resolvable, AccessorsAndDebugFormNeverShowResolvedText) {
  const Resolvable unresolved = resolvable_from_string("$X");
  const Resolvable resolved = resolvable_from_string("Bearer $X");
  EXPECT_EQ(debug_string(unresolved), "Unresolved($X)");
  EXPECT_EQ(debug_string(resolved), "Resolved(**REDACTED**)");
  EXPECT_EQ(fmt::format("{}", resolved), "Resolved(**REDACTED**)");
  EXPECT_EQ(variable_name(unresolved), "X");
  EXPECT_EQ(variable_name(resolved), std::nullopt);
  EXPECT_EQ(resolvable_into_option(unresolved), std::nullopt);
  EXPECT_EQ(resolvable_into_option(resolved), "Bearer $X");
}

}  // namespace
}  // namespace kestro::types
