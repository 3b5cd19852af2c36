#include "kestro/directive/environment.hpp"

#include <gtest/gtest.h>

namespace kestro::directive {
namespace {

using core::FixedEnvironment;

std::vector<std::string> names_of(const EnvironmentSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& [name, value] : s) out.push_back(name);
  return out;
}

TEST(EnvironmentSnapshot, OrdersByteWiseKeepsHiddenAndEmptyEntries) {
  const FixedEnvironment env({"Path=/b", "PATH=/a", "_X=1", "=C:=C:\\dir", "9A=nine", "a=lower",
                              "EMPTY=", "NOEQUALS", "=", "DUP=1", "DUP=2", "EQ=a=b"});
  const auto snap = environment_snapshot(env);
  EXPECT_EQ(names_of(snap), (std::vector<std::string>{"9A", "=C:", "DUP", "EMPTY", "EQ", "PATH",
                                                      "Path", "_X", "a"}));
  EXPECT_EQ(snap.at("=C:"), "C:\\dir");
  EXPECT_EQ(snap.at("EMPTY"), "");
  EXPECT_EQ(snap.at("DUP"), "2");
  EXPECT_EQ(snap.at("EQ"), "a=b");
  EXPECT_TRUE(environment_snapshot(FixedEnvironment()).empty());
}

TEST(EnvironmentSnapshot, KeepsBytesThatAreNotUtf8) {
  const std::string bad_name = "TOKEN_\xff";
  const std::string bad_value = "v\xed\xa0\x80";
  const FixedEnvironment env({bad_name + "=x", "TOKEN=" + bad_value, "MY_TOKEN_2=y"});
  const auto all = environment_snapshot(env);
  EXPECT_EQ(all.at(bad_name), "x");
  EXPECT_EQ(all.at("TOKEN"), bad_value);

  const RE2 token("TOKEN");
  const auto matching = environment_snapshot_matching(token, env);
  EXPECT_EQ(names_of(matching), (std::vector<std::string>{"MY_TOKEN_2", "TOKEN"}));
  EXPECT_EQ(matching.at("TOKEN"), bad_value);
  EXPECT_EQ(names_of(filter_matching_names(all, token)), names_of(matching));
}

TEST(EnvironmentSnapshot, AnchoredPatternMatchesWholeNamesOnly) {
  EXPECT_EQ(anchored_name_pattern("TOKEN"), "\\ATOKEN\\z");
  const FixedEnvironment env({"TOKEN=1", "TOKEN_A=2", "A_TOKEN=3"});
  const RE2 anchored(anchored_name_pattern("TOKEN"));
  EXPECT_EQ(names_of(environment_snapshot_matching(anchored, env)),
            (std::vector<std::string>{"TOKEN"}));
  // The pattern text keeps its meaning as a regular expression.
  const RE2 family(anchored_name_pattern("TFC_WORKLOAD_IDENTITY_TOKEN(_.+)?"));
  const FixedEnvironment tfc({"TFC_WORKLOAD_IDENTITY_TOKEN=a", "TFC_WORKLOAD_IDENTITY_TOKEN_X=b",
                              "TFC_WORKLOAD_IDENTITY_TOKEN_=c"});
  EXPECT_EQ(
      names_of(environment_snapshot_matching(family, tfc)),
      (std::vector<std::string>{"TFC_WORKLOAD_IDENTITY_TOKEN", "TFC_WORKLOAD_IDENTITY_TOKEN_X"}));
}

TEST(EnvironmentSnapshot, NamedLookupStoresNamesAsListed) {
  const FixedEnvironment env({"A=1", "B=", "C=3"});
  const auto snap =
      environment_snapshot_named({"C", "A", "MISSING", "A", std::string("B\0", 2), "B"}, env);
  EXPECT_EQ(snap, (EnvironmentSnapshot{{"A", "1"}, {"B", ""}, {"C", "3"}}));
}

TEST(EnvironmentSnapshot, FilterLeavesTheGivenSnapshotUnchanged) {
  const EnvironmentSnapshot given{{"A", "1"}, {"B", "2"}};
  const RE2 none("ZZZ");
  EXPECT_TRUE(filter_matching_names(given, none).empty());
  EXPECT_EQ(given.size(), 2u);
}

TEST(EnvironmentSnapshot, ReadsTheLiveProcessEnvironment) {
  // The test runner always has PATH; the snapshot is a copy.
  auto snap = environment_snapshot();
  EXPECT_TRUE(snap.contains("PATH"));
  EXPECT_EQ(environment_snapshot_named({"PATH"}).at("PATH"), snap.at("PATH"));
}

}  // namespace
}  // namespace kestro::directive
