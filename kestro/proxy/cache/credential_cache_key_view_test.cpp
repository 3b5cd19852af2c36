#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro/core/clock.hpp"
#include "kestro/proxy/cache/credential_cache_key.hpp"
#include "kestro/testing/proxy/cache/credential_cache_key_test_support.hpp"
#include "kestro/types/ttl_cache_with_purging.hpp"

namespace kestro::proxy::cache {
namespace {

using namespace std::chrono_literals;
using controlplane::CollectedHttpDataList;
using testing::collected;
using testing::key;
using testing::sample_assessments;

// A key's names as a request holds them: views of texts kept elsewhere.
std::vector<std::string_view> views_of(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

// A view stands for the key of its parts: equal to exactly the keys that key is equal to, with
// its hash, and made into that key by the conversion.
TEST(CredentialCacheKeyView, ComparesAndHashesAsTheKeyOfItsParts) {
  struct Case {
    const char* name;
    CredentialCacheKey key;
    CredentialCacheKey parts;
    bool equal;
  };
  const Case cases[] = {
      {"the same parts", key({"a", "b"}, collected({"t1"})), key({"b", "a"}, collected({"t1"})),
       true},
      {"a name more", key({"a"}), key({"a", "a"}), false},
      {"names that join to the same text", key({"ab", "c"}), key({"a", "bc"}), false},
      {"a name's prefix", key({"ab"}), key({"a"}), false},
      {"no collected data and an empty list", key({"a"}), key({"a"}, collected({})), false},
      {"a collected value and none", key({"a"}, collected({""})),
       key({"a"}, collected({std::nullopt})), false},
      {"another directive", key({"a"}), key({"a"}, nullptr, "directive-2"), false},
      {"assessments differing in a token", key({"a"}),
       credential_cache_key("directive-1", sample_assessments("other"), {"a"}, nullptr), false},
  };
  const CredentialCacheKeyHash hash(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto names = views_of(c.parts.credential_names);
    const CredentialCacheKeyView view{c.parts.directive_id, c.parts.assessments, names,
                                      c.parts.collected_data};
    EXPECT_EQ(c.key == view, c.equal);
    EXPECT_EQ(view == c.key, c.equal);
    EXPECT_EQ(hash(view), hash(c.parts));
    EXPECT_EQ(hash(c.key) == hash(view), c.equal);
    const auto made = static_cast<CredentialCacheKey>(view);
    EXPECT_TRUE(made == c.parts);
    EXPECT_EQ(made.collected_data, c.parts.collected_data) << "the list is shared, not copied";
  }
}

// The credential cache finds an entry by a view of parts held elsewhere, the first time under
// its lock and then from the thread's note of the hit, and never answers one key for another.
TEST(CredentialCacheKeyView, FindsTheCacheEntryOfItsKey) {
  using Cache = types::TtlCacheWithPurging<CredentialCacheKey, std::shared_ptr<const int>,
                                           CredentialCacheKeyHash>;
  auto clock = std::make_shared<core::ManualClock>();
  Cache::Shared shared(clock, CredentialCacheKeyHash(*core::system_random()));
  const auto put = [&](CredentialCacheKey stored, int value) {
    shared.map.insert(std::move(stored), std::make_shared<const int>(value),
                      clock->system_now() + 10s);
  };
  put(key({"b", "a"}, collected({"t1"})), 1);
  put(key({"a"}), 2);

  // What a request holds: its own directive id, record, names and collected data.
  const std::string id = "directive-1";
  const assessment::SharedAssessments assessments(sample_assessments());
  const CollectedHttpDataList none;
  const CollectedHttpDataList t1 = collected({"t1"});
  const CollectedHttpDataList t2 = collected({"t2"});
  const CollectedHttpDataList empty = collected({});
  const std::vector<std::string_view> a{"a"};
  const std::vector<std::string_view> ab{"a", "b"};
  const std::vector<std::string_view> aa{"a", "a"};
  struct Case {
    const std::vector<std::string_view>& names;
    const CollectedHttpDataList& data;
    std::optional<int> expected;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      const auto found =
          shared.try_get(CredentialCacheKeyView{id, assessments, cases[i].names, cases[i].data});
      EXPECT_TRUE(found.looked_up);
      EXPECT_EQ(found.value != nullptr ? std::optional<int>(**found.value) : std::nullopt,
                cases[i].expected);
    }
  };
  const std::vector<Case> cases = {
      {ab, t1, 1},    {a, none, 2},           {ab, t1, 1},    {a, none, 2}, {a, empty, {}},
      {aa, none, {}}, {ab, t2, std::nullopt}, {ab, none, {}}, {a, none, 2}};
  check(cases);
  check(cases);
  put(key({"a"}), 3);
  check({{a, none, 3}, {ab, t1, 1}, {a, none, 3}});
  clock->advance(10s);
  check({{a, none, {}}, {ab, t1, {}}});
}

}  // namespace
}  // namespace kestro::proxy::cache
