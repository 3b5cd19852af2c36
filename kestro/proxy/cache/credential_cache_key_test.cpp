#include "kestro/proxy/cache/credential_cache_key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestro/testing/proxy/cache/credential_cache_key_test_support.hpp"

namespace kestro::proxy::cache {
namespace {

using controlplane::CollectedHttpDataList;
using testing::collected;
using testing::key;
using testing::sample_assessments;

TEST(CredentialCacheKey, SortsTheNamesByBytesAndKeepsTheRest) {
  const assessment::Assessments assessments = sample_assessments();
  const CollectedHttpDataList data = collected({"t1"});
  const CredentialCacheKey made =
      credential_cache_key("d", assessments, {"b", "ab", "a", "B", "\xc3\xa9", "a"}, data);
  EXPECT_EQ(made.directive_id, "d");
  EXPECT_EQ(made.credential_names,
            (std::vector<std::string>{"B", "a", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_TRUE(made.assessments == assessments);
  EXPECT_EQ(made.collected_data, data) << "the same list is shared, not copied";
}

// Each case: two keys and whether they are the same key.
struct KeyCase {
  const char* name;
  CredentialCacheKey a;
  CredentialCacheKey b;
  bool equal;
};

TEST(CredentialCacheKey, EqualityAndHashAgree) {
  assessment::Assessments other_token = sample_assessments();
  other_token.agent_assessment.github->identity_token = "SENTINEL-IDENTITY-TOKEN-2";
  assessment::Assessments other_number_form = sample_assessments();
  other_number_form.agent_assessment.k8s["pod"] = 3.0;

  const KeyCase cases[] = {
      {"names in another order", key({"b", "a"}), key({"a", "b"}), true},
      {"a duplicate name", key({"a", "a"}), key({"a"}), false},
      {"no names and one", key({}), key({"a"}), false},
      {"names that join to the same text", key({"ab", "c"}), key({"a", "bc"}), false},
      {"separately built equal collected data", key({"a"}, collected({"t1", std::nullopt})),
       key({"a"}, collected({"t1", std::nullopt})), true},
      {"collected data differing in one value", key({"a"}, collected({"t1", "x"})),
       key({"a"}, collected({"t1", "y"})), false},
      {"a collected value and none", key({"a"}, collected({""})),
       key({"a"}, collected({std::nullopt})), false},
      {"no collected data and an empty list", key({"a"}), key({"a"}, collected({})), false},
      {"no collected data on both", key({"a"}), key({"a"}), true},
      {"another directive", credential_cache_key("directive-2", sample_assessments(), {"a"}, {}),
       key({"a"}), false},
      {"assessments differing in a token",
       credential_cache_key("directive-1", other_token, {"a"}, {}), key({"a"}), false},
      {"assessments equal in value, not in number form",
       credential_cache_key("directive-1", other_number_form, {"a"}, {}), key({"a"}), true},
  };
  const CredentialCacheKeyHash hash(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  for (const KeyCase& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    // Distinct keys could share a hash; with these few and a fixed key they do not.
    EXPECT_EQ(hash(c.a) == hash(c.b), c.equal) << c.name;
  }
}

TEST(CredentialCacheKey, ServesAsTheKeyOfASeededMap) {
  std::unordered_map<CredentialCacheKey, int, CredentialCacheKeyHash> map(
      8, CredentialCacheKeyHash(*core::system_random()));
  map.emplace(key({"b", "a"}, collected({"t1"})), 1);
  map.emplace(key({"a"}), 2);

  const auto found = map.find(key({"a", "b"}, collected({"t1"})));
  ASSERT_NE(found, map.end());
  EXPECT_EQ(found->second, 1);
  EXPECT_EQ(map.count(key({"a"}, collected({}))), 0u);
  EXPECT_EQ(map.count(key({"a", "a"})), 0u);
}

TEST(CredentialCacheKey, DebugFormHidesSecrets) {
  const CredentialCacheKey made = key({"b", "a"}, collected({"SENTINEL-COLLECTED"}));
  std::ostringstream printed;
  printed << made;
  const std::string debug = debug_string(made);
  EXPECT_EQ(printed.str(), debug);
  EXPECT_EQ(debug.rfind(R"(CredentialCacheKey { directive_id: "directive-1", assessments: )"
                        R"(Assessments { workload_assessment: )",
                        0),
            0u)
      << debug;
  EXPECT_NE(debug.find(R"(credential_names: ["a", "b"], collected_data: 1 value })"),
            std::string::npos)
      << debug;
  EXPECT_EQ(debug.find("SENTINEL"), std::string::npos) << debug;
  EXPECT_NE(debug_string(key({})).find("collected_data: None"), std::string::npos);
}

}  // namespace
}  // namespace kestro::proxy::cache
