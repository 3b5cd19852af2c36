#include "kestro/json/content.hpp"

#include <gtest/gtest.h>

#include "kestro/json/reader.hpp"

namespace kestro::json {
namespace {

Content parse(std::string_view text) {
  auto c = parse_content(text);
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : Content{};
}

TEST(BufferedContent, KeepsOrderDuplicatesAndNumberKinds) {
  const Content c = parse(R"({"b": 1, "a": -1, "b": 1.0, "c": [true, null, "x"]})");
  const auto& members = *c.object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(members[0].value.value));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(members[1].value.value));
  EXPECT_TRUE(std::holds_alternative<double>(members[2].value.value));
  // The generic value sorts keys and keeps the last of a repeated key.
  EXPECT_EQ(json_value_from_buffered(c).dump(), R"({"a":-1,"b":1.0,"c":[true,null,"x"]})");
}

TEST(BufferedContent, InternallyTagged) {
  const auto split = [](std::string_view text) -> std::string {
    auto r = read_internally_tagged(parse(text), "type", "internally tagged enum K");
    if (!r) {
      return r.error().message();
    }
    return json_value_from_buffered(r->tag).dump() + " " + json_value_from_buffered(r->rest).dump();
  };
  EXPECT_EQ(split(R"({"path": "a.b", "type": "k", "x": 1})"), R"("k" {"path":"a.b","x":1})");
  EXPECT_EQ(split(R"(["k", "a.b"])"), R"("k" ["a.b"])");
  EXPECT_EQ(split(R"({"path": "a.b"})"), "missing field `type`");
  EXPECT_EQ(split(R"([])"), "missing field `type`");
  EXPECT_EQ(split(R"({"type": "k", "type": "k"})"), "duplicate field `type`");
  EXPECT_EQ(split(R"("k")"), "invalid type: string \"k\", expected internally tagged enum K");
  EXPECT_EQ(split("null"), "invalid type: null, expected internally tagged enum K");
}

TEST(BufferedContent, IdentifyVariant) {
  constexpr std::string_view kNames[] = {"k8s.configmap"};
  const auto id = [&](std::string_view text) -> std::string {
    auto r = identify_variant(parse(text), kNames);
    return r ? std::to_string(*r) : r.error().message();
  };
  EXPECT_EQ(id(R"("k8s.configmap")"), "0");
  EXPECT_EQ(id("0"), "0");
  EXPECT_EQ(id("1"), "invalid value: integer `1`, expected variant index 0 <= i < 1");
  EXPECT_EQ(id(R"("K8s.configmap")"), "unknown variant `K8s.configmap`, expected `k8s.configmap`");
  EXPECT_EQ(id("-1"), "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(id("null"), "invalid type: null, expected variant identifier");
}

}  // namespace
}  // namespace kestro::json
