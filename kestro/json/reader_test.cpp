#include "kestro/json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestro/json/content_reader.hpp"
#include "kestro/json/error.hpp"
#include "kestro/json/writer.hpp"

namespace kestro::json {
namespace {

// A small record with every kind of member, read from text or content by one reader.
struct Endpoint {
  std::optional<std::string> protocol;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::size_t mode = 0;
  std::vector<std::string> tags;
};

constexpr Field kEndpointFields[] = {
    {"protocol", Presence::kOptional}, {"host", Presence::kRequired}, {"port", Presence::kRequired},
    {"tls", Presence::kDefault},       {"mode", Presence::kDefault},  {"tags", Presence::kDefault},
};
constexpr RecordSpec kEndpoint{"struct Endpoint", "struct Endpoint with 6 elements",
                               kEndpointFields};
constexpr std::string_view kModeNames[] = {"full", "none"};
constexpr EnumSpec kMode{"enum Mode", kModeNames};

template <class Source>
Result<Endpoint> read_endpoint(Source& src) {
  Endpoint out;
  auto r = src.read_record(kEndpoint, [&](std::size_t field) -> Result<void> {
    switch (field) {
      case 0: {
        auto null = src.read_null_if_next();
        if (!null) {
          return core::unexpected(std::move(null).error());
        }
        if (*null) {
          return {};
        }
        KESTRO_ASSIGN_OR_RETURN(out.protocol, src.read_string());
        return {};
      }
      case 1: {
        KESTRO_ASSIGN_OR_RETURN(out.host, src.read_string());
        return {};
      }
      case 2: {
        KESTRO_ASSIGN_OR_RETURN(auto port, src.read_unsigned(65535, "u16"));
        out.port = static_cast<std::uint16_t>(port);
        return {};
      }
      case 3: {
        auto null = src.read_null_if_next();
        if (!null) {
          return core::unexpected(std::move(null).error());
        }
        if (*null) {
          return {};
        }
        KESTRO_ASSIGN_OR_RETURN(out.tls, src.read_bool());
        return {};
      }
      case 4: {
        KESTRO_ASSIGN_OR_RETURN(out.mode, src.read_unit_enum(kMode));
        return {};
      }
      default:
        return src.read_seq("a sequence", [&]() -> Result<void> {
          KESTRO_ASSIGN_OR_RETURN(auto tag, src.read_string());
          out.tags.push_back(std::move(tag));
          return {};
        });
    }
  });
  if (!r) {
    return core::unexpected(std::move(r).error());
  }
  return out;
}

Result<Endpoint> parse_endpoint(std::string_view text) {
  return read_document(text, [](Reader& r) { return read_endpoint(r); });
}

std::string failure(std::string_view text) {
  auto r = parse_endpoint(text);
  if (r) {
    return "<ok>";
  }
  return r.error().message();
}

std::string syntax_failure(std::string_view text) {
  auto r = parse_content(text);
  if (r) {
    return "<ok>";
  }
  return r.error().message();
}

TEST(JsonReader, SyntaxFailuresWithPositions) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul!", "expected ident at line 1 column 4"},
      {"[1,\n  @]", "expected value at line 2 column 3"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      // Exponents at and beyond the 64-bit limits.
      {"[10E9223372036854775807]", "number out of range at line 1 column 23"},
      {"1e99999999999999999999999", "number out of range at line 1 column 25"},
      {"0.0000001e9223372036854775807", "number out of range at line 1 column 29"},
      {"[\"\\ud800\"]", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(syntax_failure(c.text), c.message) << c.text;
  }
}

TEST(JsonReader, ReadsStringsWithEscapesAndSurrogatePairs) {
  auto content = parse_content(R"(["a\"b\\c\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "\u0000"])");
  ASSERT_TRUE(content) << content.error().message();
  const auto& items = *content->array();
  EXPECT_EQ(*items[0].string(), "a\"b\\c/\b\f\n\r\t");
  EXPECT_EQ(*items[1].string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(*items[2].string(), std::string(1, '\0'));
}

TEST(JsonReader, NestingLimit) {
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  EXPECT_TRUE(parse_content(nested(127)));
  EXPECT_EQ(syntax_failure(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Skipped members count too, and the record itself is one level.
  const std::string deep = R"({"host": "h", "port": 1, "x": )" + nested(126) + "}";
  EXPECT_EQ(failure(deep), "<ok>");
  const std::string too_deep = R"({"host": "h", "port": 1, "x": )" + nested(127) + "}";
  EXPECT_EQ(failure(too_deep), "recursion limit exceeded at line 1 column 157");
}

TEST(JsonReader, RecordMembers) {
  auto e = parse_endpoint(
      R"({"unknown": {"a": [1, {"b": null}]}, "host": "h", "port": 65535, "tls": null,
          "Host": 5, "mode": {"none": null}, "tags": ["x", "y"]} )");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->protocol, std::nullopt);
  EXPECT_EQ(e->host, "h");
  EXPECT_EQ(e->port, 65535);
  EXPECT_FALSE(e->tls);
  EXPECT_EQ(e->mode, 1u);
  EXPECT_EQ(e->tags, (std::vector<std::string>{"x", "y"}));
}

TEST(JsonReader, RecordFailures) {
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      // The first missing required member in declaration order, at the closing brace.
      {R"({"protocol": "p"})", "missing field `host` at line 1 column 17"},
      {R"({"host": "h"})", "missing field `port` at line 1 column 13"},
      {R"({"host": "h", "port": 1, "host": "h"})", "duplicate field `host` at line 1 column 26"},
      {R"({"host": null, "port": 1})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"host": "h", "port": 65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 23"},
      {R"({"host": "h", "port": -1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 23"},
      {R"({"host": "h", "port": 443.5})",
       "invalid type: floating point `443.5`, expected u16 at line 1 column 23"},
      {R"({"host": "h", "port": 443.0})",
       "invalid type: floating point `443.0`, expected u16 at line 1 column 23"},
      {R"({"host": "h", "port": "443"})",
       "invalid type: string \"443\", expected u16 at line 1 column 23"},
      {R"({"host": "h", "port": 1, "tls": 1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 33"},
      {R"({"host": "h", "port": 1, "tags": null})",
       "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"host": "h", "port": 1, "tags": [1]})",
       "invalid type: integer `1`, expected a string at line 1 column 35"},
      {R"({"host": "h", "port": 1, "mode": "Full"})",
       "unknown variant `Full`, expected `full` or `none` at line 1 column 34"},
      {R"({"host": "h", "port": 1, "mode": null})", "expected value at line 1 column 34"},
      {R"({"host": "h", "port": 1, "mode": {"full": 1}})",
       "invalid type: integer `1`, expected unit at line 1 column 43"},
      {R"({"host": "h", "port": 1, "mode": {"full": null, "x": null}})",
       "expected value at line 1 column 47"},
      {R"({"host": "h", "port": 1, "mode": {}})", "expected value at line 1 column 35"},
      {R"({"host": "h", "port": 1, "mode": {5: null}})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 35"},
      {R"({"host": "h", "port": 1, "mode": {"full": null)",
       "EOF while parsing an object at line 1 column 46"},
      {"true", "invalid type: boolean `true`, expected struct Endpoint at line 1 column 1"},
      {"\"x\\\"y\"",
       "invalid type: string \"x\\\"y\", expected struct Endpoint at line 1 column 1"},
      {R"({"host": "h", "port": 1} x)", "trailing characters at line 1 column 26"},
      // Array form.
      {R"([null, "h"])",
       "invalid length 2, expected struct Endpoint with 6 elements at line 1 "
       "column 11"},
      {R"([null, "h", 1, false, "full", [], 7])", "trailing characters at line 1 column 35"},
      {R"([null, "h", 1, false, "full", [],])", "trailing comma at line 1 column 34"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.text), c.message) << c.text;
  }
}

TEST(JsonReader, ArrayFormLeavesDefaultsOffAtTheEnd) {
  auto e = parse_endpoint(R"(["p", "h", 80])");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->protocol, "p");
  EXPECT_EQ(e->port, 80);
  EXPECT_FALSE(e->tls);
  auto full = parse_endpoint(R"([null, "h", 80, true, "none", ["t"]])");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_TRUE(full->tls);
  EXPECT_EQ(full->mode, 1u);
}

TEST(JsonReader, FoundValueRenderings) {
  const struct {
    std::string_view value;
    std::string_view found;
  } cases[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"-12", "integer `-12`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"0.00015", "floating point `0.00015`"},
      {"-2.5E-1", "floating point `-0.25`"},
      {"-0", "floating point `-0.0`"},
      {"1e-400", "floating point `0.0`"},
      {"0.1e-9223372036854775808", "floating point `0.0`"},
      {"-1e-99999999999999999999999", "floating point `-0.0`"},
      {"10000000000e-9223372036854775808", "floating point `0.0`"},
      {R"("a\\b\"c\n")", R"(string "a\\b\"c\n")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    Reader r(c.value);
    EXPECT_EQ(r.invalid_type_here("x").problem(),
              std::string("invalid type: ") + std::string(c.found) + ", expected x")
        << c.value;
  }
}

TEST(JsonReader, SignedIntegersFailWithTheUnsignedReadersTexts) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::string_view text;
    std::int64_t min;
    std::int64_t max;
    std::variant<std::int64_t, std::string_view> outcome;
  } cases[] = {
      {" -12", kMin, kMax, std::int64_t{-12}},
      {"9223372036854775807", kMin, kMax, kMax},
      {"-9223372036854775808", kMin, kMax, kMin},
      {"9223372036854775808", kMin, kMax,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1"},
      {"-9223372036854775809", kMin, kMax,
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 1"},
      {"-2", -1, 1, "invalid value: integer `-2`, expected i64 at line 1 column 1"},
      {"2", -1, 1, "invalid value: integer `2`, expected i64 at line 1 column 1"},
      {"-0", kMin, kMax, "invalid type: floating point `-0.0`, expected i64 at line 1 column 1"},
      {"1.5", kMin, kMax, "invalid type: floating point `1.5`, expected i64 at line 1 column 1"},
      {R"("1")", kMin, kMax, R"(invalid type: string "1", expected i64 at line 1 column 1)"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto value = r.read_signed(c.min, c.max, "i64");
    if (const auto* expected = std::get_if<std::int64_t>(&c.outcome)) {
      ASSERT_TRUE(value) << c.text << ": " << value.error().message();
      EXPECT_EQ(*value, *expected);
    } else {
      ASSERT_FALSE(value) << c.text;
      EXPECT_EQ(value.error().message(), std::get<std::string_view>(c.outcome));
    }
  }
}

TEST(JsonQuoteEscaped, KeepsTheTextOnOneLineAndWritesNulEitherWay) {
  using namespace std::string_view_literals;
  const auto text = "a\"b\\c\n\r\t\x01\x7f\0\xC3\xA9"sv;
  EXPECT_EQ(quote_escaped(text, NulEscape::kUnicode), R"("a\"b\\c\n\r\t\u{1}\u{7f}\u{0})"
                                                      "\xC3\xA9\"");
  EXPECT_EQ(quote_escaped(text, NulEscape::kZero), R"("a\"b\\c\n\r\t\u{1}\u{7f}\0)"
                                                   "\xC3\xA9\"");
  EXPECT_EQ(describe_string("\0"sv), R"(string "\u{0}")");
}

TEST(JsonReader, VariantsWithContent) {
  static constexpr std::string_view kNames[] = {"http", "redis", "mysql"};
  static constexpr EnumSpec kInject{"enum Inject", kNames};
  const auto read = [&](std::string_view text) -> std::string {
    auto r = read_document(text, [&](Reader& reader) {
      return reader.read_variant(kInject, VariantContent::kNewtype, [&](std::size_t) {
        return reader.read_string().transform([](auto&&) {});
      });
    });
    if (!r) {
      return r.error().message();
    }
    return std::to_string(*r);
  };
  EXPECT_EQ(read(R"({"redis": "x"})"), "1");
  EXPECT_EQ(read(R"("redis")"),
            "invalid type: unit variant, expected newtype variant at line 1 column 1");
  EXPECT_EQ(read(R"("Redis")"),
            "unknown variant `Redis`, expected one of `http`, `redis`, `mysql` at line 1 column 1");
  EXPECT_EQ(read(R"({"Redis": "x"})"),
            "unknown variant `Redis`, expected one of `http`, `redis`, `mysql` at line 1 column 2");
  EXPECT_EQ(read(R"({"redis": "x", "http": "y"})"), "expected value at line 1 column 14");
  EXPECT_EQ(read(R"({})"), "expected value at line 1 column 2");
  EXPECT_EQ(read("null"), "expected value at line 1 column 1");
}

TEST(JsonReader, StringMapKeepsLastOfRepeatedKeys) {
  std::vector<std::pair<std::string, std::string>> members;
  auto r = read_document(R"({"a": "1", "a\u0062": "2", "a": "3"})", [&](Reader& reader) {
    return reader.read_string_map("a map", [&](std::string k, std::string v) {
      members.emplace_back(std::move(k), std::move(v));
    });
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(members.size(), 3u);
  EXPECT_EQ(members[1].first, "ab");
  auto bad = read_document(R"({"a": 1})", [&](Reader& reader) {
    return reader.read_string_map("a map", [](const std::string&, const std::string&) {});
  });
  EXPECT_EQ(bad.error().message(),
            "invalid type: integer `1`, expected a string at line 1 column 7");
}

TEST(JsonReader, ContentReaderFollowsTheSameRecordRules) {
  const auto read = [](std::string_view text) -> std::string {
    auto content = parse_content(text);
    if (!content) {
      return content.error().message();
    }
    ContentReader reader(*content);
    auto e = read_endpoint(reader);
    if (!e) {
      return e.error().message();
    }
    return e->host + ":" + std::to_string(e->port) + ":" + std::to_string(e->mode);
  };
  EXPECT_EQ(read(R"({"host": "h", "port": 5, "mode": "none"})"), "h:5:1");
  EXPECT_EQ(read(R"({"host": "h", "port": 5, "mode": {"none": {}}})"), "h:5:1");
  EXPECT_EQ(read(R"({"host": "h"})"), "missing field `port`");
  EXPECT_EQ(read(R"({"host": "h", "host": "i", "port": 1})"), "duplicate field `host`");
  EXPECT_EQ(read(R"({"host": "h", "port": 70000})"),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(read(R"({"host": "h", "port": 1, "mode": 7})"),
            "invalid type: integer `7`, expected string or map");
  EXPECT_EQ(read(R"({"host": "h", "port": 1, "mode": {}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read(R"({"host": "h", "port": 1, "mode": {"full": 1}})"),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read(R"([null, "h", 1, false, "full", [], 7])"),
            "invalid length 7, expected 6 elements in sequence");
  EXPECT_EQ(read(R"([null, "h"])"), "invalid length 2, expected struct Endpoint with 6 elements");
  EXPECT_EQ(read("5"), "invalid type: integer `5`, expected struct Endpoint");

  auto strict = parse_content(R"({"host": "h", "port": 1, "mode": {"full": {}}})");
  ContentReader no_empty_map(*strict, /*empty_map_is_unit=*/false);
  EXPECT_EQ(read_endpoint(no_empty_map).error().message(), "invalid type: map, expected unit");
}

TEST(JsonWriter, EscapesOnlyWhereRequired) {
  std::string out;
  append_json_string(out, std::string("a\"b\\c/\xc3\xa9\b\t\n\f\r\x01\x1f", 15));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\xc3\xa9\\b\\t\\n\\f\\r\\u0001\\u001f\"");
}

}  // namespace
}  // namespace kestro::json
