#include "kestro/core/error.hpp"

#include <gtest/gtest.h>

#include "kestro/core/result.hpp"

namespace kestro::core {
namespace {

TEST(Error, ContextPushesOldErrorUnderNewMessage) {
  const Error inner = Error("root cause").context("middle");
  const Error outer = inner.context("Failed to parse client ID");
  EXPECT_EQ(outer.message(), "Failed to parse client ID");
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"middle", "root cause"}));
  EXPECT_EQ(outer.failure_line(), "Failed to parse client ID: middle: root cause");
  EXPECT_EQ(format_error_chain(outer), "Failed to parse client ID; middle; root cause");
}

TEST(Error, WithoutCausesRendersItsMessageAlone) {
  const Error e("only\nline breaks stay");
  EXPECT_EQ(e.failure_line(), "only\nline breaks stay");
  EXPECT_EQ(format_error_chain(e), "only\nline breaks stay");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  KESTRO_ASSIGN_OR_RETURN(const int p, parse_positive(v));
  return 2 * p;
}

Result<void> check(int v) {
  KESTRO_RETURN_IF_ERROR(parse_positive(v));
  return {};
}

TEST(Result, BehavesLikeExpected) {
  EXPECT_EQ(doubled(4), 8);
  EXPECT_FALSE(doubled(-1).has_value());
  EXPECT_EQ(doubled(-1).error().message(), "not positive");
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(0).error().message(), "not positive");
  EXPECT_EQ(parse_positive(0).value_or(7), 7);
  EXPECT_THROW((void)parse_positive(0).value(), BadResultAccess);

  auto mapped = parse_positive(3).transform([](int v) { return std::to_string(v); });
  EXPECT_EQ(mapped.value(), "3");
  auto chained = parse_positive(3).and_then([](int v) { return parse_positive(v - 5); });
  EXPECT_EQ(chained.error().message(), "not positive");
  auto contexted =
      parse_positive(0).transform_error([](const Error& e) { return e.context("outer"); });
  EXPECT_EQ(contexted.error().failure_line(), "outer: not positive");

  // A Result whose value and error types are equal stays unambiguous.
  Result<std::string, std::string> same = unexpected(std::string("bad"));
  EXPECT_EQ(same.error(), "bad");
  same = std::string("good");
  EXPECT_EQ(*same, "good");
}

}  // namespace
}  // namespace kestro::core
