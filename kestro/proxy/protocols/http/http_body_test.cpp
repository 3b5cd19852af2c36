#include "kestro/proxy/protocols/http/http_body.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <cstring>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/runtime.hpp"
#include "kestro/types/filter.hpp"

namespace kestro::proxy::protocols::http {
namespace {

using core::log::Level;
using directive::EventSeverity;
using filters::testing::make_request;
using kestro::testing::LogCapture;
namespace field = boost::beast::http;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::http_body";

// Hands out its bytes in pieces; then the end, or a failure when told to.
class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string bytes, bool fail_at_end = false)
      : bytes_(std::move(bytes)), fail_at_end_(fail_at_end) {}
  boost::asio::awaitable<core::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer out) override {
    if (offset_ == bytes_.size()) {
      if (fail_at_end_) co_return core::fail("connection reset");
      co_return std::size_t{0};
    }
    const std::size_t n = std::min({out.size(), bytes_.size() - offset_, std::size_t{1} << 20});
    std::memcpy(out.data(), bytes_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  bool fail_at_end_;
};

std::string gzip(std::string_view text) { return GzipCodec().encode(text).value(); }
std::string deflate(std::string_view text) { return DeflateCodec().encode(text).value(); }

boost::beast::http::fields fields_with(
    std::initializer_list<std::pair<field::field, std::string_view>> entries) {
  boost::beast::http::fields fields;
  for (const auto& [name, value] : entries) fields.insert(name, value);
  return fields;
}

TEST(BodyCodecTest, GzipAndRawDeflateRoundTripAndRefuseBrokenStreams) {
  const std::string text = R"({"user":"alice","n":[1,2,3]})";
  const std::string gz = gzip(text);
  const std::string raw = deflate(text);
  ASSERT_EQ(gz.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(GzipCodec().decode(gz, kIntrospectionLimit).value(), text);
  EXPECT_EQ(DeflateCodec().decode(raw, kIntrospectionLimit).value(), text);
  // Two gzip members one after the other are one body.
  EXPECT_EQ(GzipCodec().decode(gz + gzip("!"), kIntrospectionLimit).value(), text + "!");
  EXPECT_EQ(GzipCodec().decode(gzip(""), kIntrospectionLimit).value(), "");

  struct Case {
    const BodyCodec& codec;
    std::string input;
    std::string error;
  };
  const GzipCodec g;
  const DeflateCodec d;
  const Case cases[] = {
      {g, raw, "invalid gzip data: incorrect header check"},
      {g, gz.substr(0, gz.size() - 3), "truncated gzip stream"},
      {g, "", "truncated gzip stream"},
      {g, gz + "x", "trailing data after the gzip stream"},
      {d, raw.substr(0, raw.size() / 2), "truncated deflate stream"},
      {d, raw + "x", "trailing data after the deflate stream"},
      {d, gz, "invalid deflate data: invalid block type"},
  };
  for (const auto& c : cases) {
    auto decoded = c.codec.decode(c.input, kIntrospectionLimit);
    ASSERT_FALSE(decoded.has_value()) << c.error;
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(BodyCodecTest, DecodingStopsAtTheLimit) {
  // 20 MiB of zeros compress to about 20 KiB; the decoder gives up at the limit.
  const std::string bomb = gzip(std::string(20 << 20, '\0'));
  ASSERT_LT(bomb.size(), 100u << 10);
  auto decoded = GzipCodec().decode(bomb, kIntrospectionLimit);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "decoded body exceeds 16777216 bytes");
  EXPECT_FALSE(DeflateCodec().decode(deflate(std::string(4096, 'a')), 4095).has_value());
  EXPECT_EQ(DeflateCodec().decode(deflate(std::string(4096, 'a')), 4096).value().size(), 4096u);
}

TEST(HttpBodyTest, DecodeBodyChoosesTheCodecByTheFirstContentEncoding) {
  const std::string text = R"({"a":1})";
  struct Case {
    std::optional<std::string_view> encoding;
    std::string input;
    std::optional<std::string> error;  // none: decodes to `text`
  };
  const Case cases[] = {
      {std::nullopt, text, std::nullopt},
      {"gzip", gzip(text), std::nullopt},
      {"x-gzip", gzip(text), std::nullopt},
      {"deflate", deflate(text), std::nullopt},
      {"br", text, "unsupported content encoding for: br"},
      {"identity", text, "unsupported content encoding for: identity"},
      {"gzip, deflate", gzip(text), "unsupported content encoding for: gzip, deflate"},
      {"GZIP", gzip(text), "unsupported content encoding for: GZIP"},
      {"gzip", text, "invalid gzip data: incorrect header check"},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields headers;
    if (c.encoding) headers.insert(field::field::content_encoding, *c.encoding);
    std::string bytes = c.input;
    auto done = decode_body(headers, bytes);
    if (c.error) {
      ASSERT_FALSE(done.has_value()) << *c.error;
      EXPECT_EQ(done.error(), *c.error);
      EXPECT_EQ(bytes, c.input);
    } else {
      ASSERT_TRUE(done.has_value()) << done.error();
      EXPECT_EQ(bytes, text);
    }
  }
  // The first value decides; a second Content-Encoding line is not read.
  auto headers = fields_with(
      {{field::field::content_encoding, "gzip"}, {field::field::content_encoding, "br"}});
  std::string bytes = gzip(text);
  EXPECT_TRUE(decode_body(headers, bytes).has_value());
  EXPECT_EQ(bytes, text);
}

TEST(HttpBodyTest, JsonContentIsAByteExactPrefixOfTheFirstContentType) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, false},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/jsonx", true},
      {"Application/JSON", false},
      {"text/plain", false},
      {"text/json", false},
  };
  for (const auto& [value, expected] : cases) {
    boost::beast::http::fields headers;
    if (value) headers.insert(field::field::content_type, *value);
    EXPECT_EQ(is_json_content(headers), expected) << value.value_or("(none)");
  }
  EXPECT_TRUE(is_json_content(fields_with({{field::field::content_type, "application/json"},
                                           {field::field::content_type, "text/plain"}})));
}

TEST(HttpBodyTest, NumbersKeepTheirTextThroughAChangeAndACompressedWriteBack) {
  const std::string body =
      R"({"z": 99999999999999999999, "b": 1.50, "a": 1e5, "u": 12345678901234567890,)"
      R"( "i": -3, "f": [0.1, -2.5E-3, {"k": null, "t": true}], "s": "caf\u00e9 \"q\"", )"
      R"("auth": {"token": 7}})";
  auto value = parse_json_body_text(body);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(json_number_text((*value)["b"]), "1.50");
  EXPECT_EQ(json_number_text((*value)["i"]), std::nullopt);

  types::BodyFilter password{"s3cret", types::InjectAction::kReplace, "auth.token"};
  ASSERT_TRUE(types::apply_body_filter(password, *value).has_value());
  types::BodyFilter drop{std::nullopt, types::InjectAction::kDelete, "i"};
  ASSERT_TRUE(types::apply_body_filter(drop, *value).has_value());
  const std::string expected =
      R"({"a":1e5,"auth":{"token":"s3cret"},"b":1.50,"f":[0.1,-2.5E-3,{"k":null,"t":true}],)"
      R"("s":"café \"q\"","u":12345678901234567890,"z":99999999999999999999})";
  EXPECT_EQ(json_body_text(*value), expected);

  auto request = make_request(boost::beast::http::verb::post, "/login",
                              {{"Content-Encoding", "gzip"}, {"Content-Length", "1"}});
  ASSERT_TRUE(set_json_body(request, request.head, *value).has_value());
  const std::string sent(request.body.bytes());
  EXPECT_EQ(request.head[field::field::content_length], std::to_string(sent.size()));
  EXPECT_EQ(GzipCodec().decode(sent, kIntrospectionLimit).value(), expected);

  auto plain = make_request(boost::beast::http::verb::post, "/login");
  ASSERT_TRUE(set_json_body(plain, plain.head, *value).has_value());
  EXPECT_EQ(plain.body.bytes(), expected);
  EXPECT_TRUE(plain.body.is_replaced());
  EXPECT_EQ(plain.head[field::field::content_length], std::to_string(expected.size()));
}

TEST(HttpBodyTest, ParsingRefusesBrokenTextWithoutQuotingItAndSurvivesDeepNesting) {
  for (std::string_view text : {"", "{", R"({"password": secret})", "[1] [2]", "1e400"}) {
    auto value = parse_json_body_text(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error().find("secret"), std::string::npos);
    EXPECT_TRUE(value.error().starts_with("invalid JSON at byte ")) << value.error();
  }
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto value = parse_json_body_text(deep);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(json_body_text(*value), deep);
}

TEST(HttpBodyTest, ValueAtPathWalksObjectMembers) {
  auto value =
      parse_json_body_text(R"({"a": {"b": "s", "arr": [1, 2], "n": null, "x": 1.50, "o": {}}})")
          .value();
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"a.b", "s"},
      {"a.arr", "[1,2]"},
      {"a.n", std::nullopt},
      {"a.missing", std::nullopt},
      {"a.x", "1.50"},
      {"a.o", "{}"},
      {"a.arr.0", std::nullopt},
      {"a", R"({"arr":[1,2],"b":"s","n":null,"o":{},"x":1.50})"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(json_body_value_at_path(value, types::parse_http_path(path).value()), expected)
        << path;
  }
}

TEST(HttpBodyTest, RecordBodyFailureLogsAndRecordsByItsSeverity) {
  LogCapture logs;
  shared::BaseContext context;
  record_body_failure("first", EventSeverity::kInfo, context);
  EXPECT_EQ(context.error_message, std::nullopt);
  EXPECT_TRUE(logs.records_for(kTarget).empty());
  record_body_failure("warned", EventSeverity::kWarning, context);
  EXPECT_EQ(context.error_message, "warned");
  EXPECT_EQ(context.event_severity, EventSeverity::kWarning);
  record_body_failure("failed", EventSeverity::kError, context);
  EXPECT_EQ(context.error_message, "failed");
  EXPECT_EQ(context.event_severity, EventSeverity::kError);
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget, "warned"));
  EXPECT_TRUE(logs.contains(Level::Error, kTarget, "failed"));
}

constexpr std::string_view kUnknownSize =
    "Request body size unknown. No body introspection/injection attempted by Kestro.";
constexpr std::string_view kTooLarge =
    "Request body size exceeded Kestro's introspection size. No body introspection/injection "
    "attempted.";
constexpr std::string_view kParseError = "Kestro unable to parse JSON in the request body.";

// A JSON string of exactly `size` bytes.
std::string json_of_size(std::size_t size) { return '"' + std::string(size - 2, 'a') + '"'; }

TEST(HttpBodyTest, ReadJsonBodyReadsOnlyAnnouncedJsonWithinTheLimitAndKeepsTheBytes) {
  enum class Framing { kInMemory, kContentLength, kChunked, kShort };
  struct Case {
    std::string name;
    std::optional<std::string_view> content_type;
    std::optional<std::string_view> encoding;
    Framing framing;
    std::string bytes;
    bool parses;
    std::optional<std::string> failure;  // the recorded message
    EventSeverity severity;
  };
  const std::string json = R"({"b": 2, "a": 1.50})";
  const std::string limit_body = json_of_size(kIntrospectionLimit);
  const Case cases[] = {
      {"no content type", std::nullopt, std::nullopt, Framing::kInMemory, json, false, std::nullopt,
       EventSeverity::kInfo},
      {"text/plain", "text/plain", std::nullopt, Framing::kContentLength, json, false, std::nullopt,
       EventSeverity::kInfo},
      {"in memory", "application/json", std::nullopt, Framing::kInMemory, json, true, std::nullopt,
       EventSeverity::kInfo},
      {"content length", "application/json; charset=utf-8", std::nullopt, Framing::kContentLength,
       json, true, std::nullopt, EventSeverity::kInfo},
      {"gzip", "application/json", "gzip", Framing::kContentLength, gzip(json), true, std::nullopt,
       EventSeverity::kInfo},
      {"chunked", "application/json", std::nullopt, Framing::kChunked, json, false,
       std::string(kUnknownSize), EventSeverity::kWarning},
      {"exactly the limit", "application/json", std::nullopt, Framing::kContentLength, limit_body,
       true, std::nullopt, EventSeverity::kInfo},
      {"one byte over", "application/json", std::nullopt, Framing::kContentLength,
       json_of_size(kIntrospectionLimit + 1), false, std::string(kTooLarge),
       EventSeverity::kWarning},
      {"empty", "application/json", std::nullopt, Framing::kInMemory, "", false,
       std::string(kParseError), EventSeverity::kError},
      {"not json", "application/json", std::nullopt, Framing::kContentLength, "{\"a\":", false,
       std::string(kParseError), EventSeverity::kError},
      {"br", "application/json", "br", Framing::kContentLength, json, false,
       "Kestro was unable to decode the request body: unsupported content encoding for: br.",
       EventSeverity::kError},
      {"short body", "application/json", std::nullopt, Framing::kShort, json, false,
       "Kestro unable to read body: reading the body failed; connection reset.",
       EventSeverity::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto request = make_request(boost::beast::http::verb::post, "/");
    if (c.content_type) request.head.set(field::field::content_type, *c.content_type);
    if (c.encoding) request.head.set(field::field::content_encoding, *c.encoding);
    switch (c.framing) {
      case Framing::kInMemory:
        request.body = Body(c.bytes);
        break;
      case Framing::kContentLength:
      case Framing::kShort:
        request.head.set(field::field::content_length, std::to_string(c.bytes.size()));
        request.body = Body(std::make_unique<StringSource>(c.bytes, c.framing == Framing::kShort));
        break;
      case Framing::kChunked:
        request.head.set(field::field::transfer_encoding, "chunked");
        request.body = Body(std::make_unique<StringSource>(c.bytes));
        break;
    }
    shared::BaseContext context;
    auto value = kestro::testing::run(read_json_body(request, request.head, context));
    EXPECT_EQ(value.has_value(), c.parses);
    EXPECT_EQ(context.error_message, c.failure);
    EXPECT_EQ(context.event_severity, c.severity);
    const auto records = logs.records_for(kTarget);
    if (c.failure) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].message, *c.failure);
      EXPECT_EQ(records[0].level, c.severity == EventSeverity::kError ? Level::Error : Level::Warn);
    } else {
      EXPECT_TRUE(records.empty());
    }
    // Whatever happened, the body still delivers exactly the bytes that arrived, and nothing
    // replaced it.
    EXPECT_FALSE(request.body.is_replaced());
    if (c.framing != Framing::kShort) {
      auto whole = kestro::testing::run(request.body.read_whole(kIntrospectionLimit + 1));
      ASSERT_TRUE(whole.has_value());
      EXPECT_TRUE(*whole == c.bytes);
    }
    if (value && c.bytes.size() < 100) {
      EXPECT_EQ(json_body_text(*value), R"({"a":1.50,"b":2})");
    }
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
