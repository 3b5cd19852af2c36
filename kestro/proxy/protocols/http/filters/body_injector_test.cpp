#include "kestro/proxy/protocols/http/filters/body_injector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "kestro/proxy/protocols/http/http_body.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/injector_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using controlplane::EventResult;
using core::log::Level;
using directive::EventSeverity;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using testing::http_inject;
using testing::json;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::body_injector";
constexpr std::string_view kBodyHelpers = "kestro_proxy::protocols::http::http_body";

constexpr std::string_view kSecret = "pa55-w0rd-e41c";

json replace(std::string_view path, std::string_view value) {
  return {{"path", path}, {"value", value}, {"action", "replace"}};
}
json remove(std::string_view path) { return {{"path", path}, {"action", "delete"}}; }

HttpRequest post(std::string_view target, std::string body,
                 std::string_view content_type = "application/json",
                 std::string_view encoding = "") {
  auto request =
      testing::make_request(beast_http::verb::post, target,
                            {{"Host", "api.example.com"}, {"Content-Type", content_type}});
  if (!encoding.empty()) request.head.set("Content-Encoding", encoding);
  request.head.set("Content-Length", std::to_string(body.size()));
  request.body.replace(std::move(body));
  return request;
}

// A body that streams from the client: its bytes in pieces, then the end.
class StreamedBytes final : public BodySource {
 public:
  explicit StreamedBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<core::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer out) override {
    const std::size_t n = std::min({out.size(), bytes_.size() - offset_, std::size_t{5}});
    std::memcpy(out.data(), bytes_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

class BodyInjectorTest : public testing::InjectorTest {
 protected:
  void run_injector(shared::BaseContext& context, WorkloadMessage& message) {
    BodyInjector injector(cache_, credential_services());
    testing::run_filter(injector, context, message);
  }
};

TEST_F(BodyInjectorTest, AppliesTheFiltersAndWritesBackOnlyAChangedBody) {
  answer_credentials({{"PW", std::string(kSecret)}, {"NUMBER", "12345"}});
  const std::string secret(kSecret);
  struct Case {
    std::string name;
    json filters;
    std::string body;
    // The body forwarded; the same bytes as `body` when nothing changed.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a new member among others", json::array({replace("password", "$PW")}), R"({"user":"u"})",
       R"({"password":")" + secret + R"(","user":"u"})"},
      {"a member replaced", json::array({replace("password", "$PW")}),
       R"( { "password" : "old", "user" : "u" } )",
       R"({"password":")" + secret + R"(","user":"u"})"},
      {"a path whose parent is missing", json::array({replace("auth.token", "$PW")}),
       R"( {"user" : "u"} )", R"( {"user" : "u"} )"},
      {"a path whose parent is no object", json::array({replace("user.token", "$PW")}),
       R"({"user" : "u"})", R"({"user" : "u"})"},
      {"an array index in the parent path", json::array({replace("items.0.key", "$PW")}),
       R"({"items": [{"key": "old"}, {"key": "other"}]})",
       R"({"items":[{"key":")" + secret + R"("},{"key":"other"}]})"},
      {"delete", json::array({remove("password")}), R"({"password": "x", "user": "u"})",
       R"({"user":"u"})"},
      {"delete of a missing member", json::array({remove("password")}), R"({ "user": "u" })",
       R"({ "user": "u" })"},
      {"a value that looks like a number stays a string", json::array({replace("pin", "$NUMBER")}),
       R"({"pin": 12345})", R"({"pin":"12345"})"},
      {"a value already there", json::array({replace("user", "u")}), R"({ "user": "u" })",
       R"({ "user": "u" })"},
      {"nested, in filter order",
       json::array({replace("data.user", "$NUMBER"), replace("data.password", "$PW")}),
       R"({"data": {"user": "qwerty", "password": "qwerty"}})",
       R"({"data":{"password":")" + secret + R"(","user":"12345"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = context_for(http_inject({{"body", c.filters}}));
    auto message = testing::message_with(post("/api/login?x=1", c.body));
    const LogCapture logs;

    run_injector(context, message);

    EXPECT_EQ(message.request->body.bytes(), c.expected);
    EXPECT_EQ(message.request->head["Content-Length"], std::to_string(c.expected.size()));
    EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{1});
    EXPECT_EQ(context.event_result, EventResult::Modified);
    EXPECT_EQ(context.event_severity, EventSeverity::kInfo);
    EXPECT_EQ(context.error_message, std::nullopt);
    EXPECT_TRUE(testing::without_step_lines(logs.records_for(kTarget)).empty());
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    }
  }
}

TEST_F(BodyInjectorTest, AMatchRuleLimitsTheFiltersToOnePathAndNoCredentialsAreFetchedElsewhere) {
  answer_credentials({{"PW", std::string(kSecret)}});
  const json inject = http_inject({{"match", {{"type", "path"}, {"value", "/api/login"}}},
                                   {"body", json::array({replace("password", "$PW")})}});
  struct Case {
    std::string target;
    bool injected;
  };
  const std::vector<Case> cases = {
      {"/api/login/", false},
      {"http://api.example.com:443/api/LOGIN", false},
      {"/api/login?x=1", true},
      {"http://api.example.com:443/api/login", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto calls_before = credential_calls();
    auto context = context_for(inject);
    auto message = testing::message_with(post(c.target, R"({"user":"u"})"));
    const LogCapture logs;

    run_injector(context, message);

    if (c.injected) {
      EXPECT_NE(message.request->body.bytes().find(kSecret), std::string_view::npos);
      EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{1});
      EXPECT_TRUE(testing::without_step_lines(logs.records_for(kTarget)).empty());
    } else {
      EXPECT_EQ(message.request->body.bytes(), R"({"user":"u"})");
      EXPECT_TRUE(context.credential_injection_results.empty());
      EXPECT_EQ(context.event_result, EventResult::Passthrough);
      EXPECT_TRUE(testing::without_step_lines(logs.records_for(kTarget)).empty());
      EXPECT_EQ(credential_calls(), calls_before);
    }
  }
}

TEST_F(BodyInjectorTest, ABodyThatCannotBeUsedIsAFailedAttemptAndGoesOnUntouched) {
  answer_credentials({{"PW", std::string(kSecret)}});
  const std::string body = R"({"user":"u"})";
  struct Case {
    std::string name;
    std::string content_type;
    // The Content-Length to announce; none for a chunked body.
    std::optional<std::string> length;
    std::string bytes;
    // What the body helpers record; none for a body that is not JSON at all.
    std::optional<std::string> failure;
    EventSeverity severity;
  };
  const std::vector<Case> cases = {
      {"not JSON", "text/plain", "12", body, std::nullopt, EventSeverity::kInfo},
      {"announced above the limit", "application/json", std::to_string(kIntrospectionLimit + 1),
       body,
       "Request body size exceeded Kestro's introspection size. No body introspection/injection "
       "attempted.",
       EventSeverity::kWarning},
      {"chunked", "application/json", std::nullopt, body,
       "Request body size unknown. No body introspection/injection attempted by Kestro.",
       EventSeverity::kWarning},
      {"JSON that does not parse", "application/json", "11", R"({"user":"u")",
       "Kestro unable to parse JSON in the request body.", EventSeverity::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = context_for(http_inject({{"body", json::array({replace("password", "$PW")})}}));
    auto request = post("/api/login", "", c.content_type);
    request.body = Body(std::make_unique<StreamedBytes>(c.bytes));
    if (c.length) {
      request.head.set("Content-Length", *c.length);
    } else {
      request.head.erase("Content-Length");
      request.head.set("Transfer-Encoding", "chunked");
    }
    auto message = testing::message_with(std::move(request));
    const LogCapture logs;

    run_injector(context, message);

    const auto forwarded = kestro::testing::run(message.request->body.read_whole());
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(*forwarded, c.bytes);
    EXPECT_EQ(message.request->head["Content-Length"], c.length.value_or(""));
    EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{0});
    EXPECT_EQ(context.event_result, EventResult::Passthrough);
    EXPECT_EQ(context.event_severity, c.severity);
    EXPECT_EQ(context.error_message, c.failure);
    EXPECT_EQ(logs.records_for(kBodyHelpers).size(), c.failure ? 1u : 0u);
    EXPECT_TRUE(testing::without_step_lines(logs.records_for(kTarget)).empty());
  }
}

TEST_F(BodyInjectorTest, AGzipBodyIsInjectedAndGoesOnGzipped) {
  answer_credentials({{"PW", std::string(kSecret)}});
  const GzipCodec gzip;
  auto compressed = gzip.encode(R"({"user": "u"})");
  ASSERT_TRUE(compressed);
  auto context = context_for(http_inject({{"body", json::array({replace("password", "$PW")})}}));
  auto message = testing::message_with(post("/api/login", *compressed, "application/json", "gzip"));

  run_injector(context, message);

  const std::string forwarded(message.request->body.bytes());
  EXPECT_EQ(message.request->head["Content-Encoding"], "gzip");
  EXPECT_EQ(message.request->head["Content-Length"], std::to_string(forwarded.size()));
  auto decoded = gzip.decode(forwarded, kIntrospectionLimit);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, R"({"password":")" + std::string(kSecret) + R"(","user":"u"})");
  EXPECT_EQ(context.credential_injection_results, std::vector<std::uint8_t>{1});
  EXPECT_EQ(context.event_result, EventResult::Modified);
}

TEST(BodyFilterChanges, AgreesWithWhatApplyingTheFilterDoes) {
  const json body = json::parse(
      R"({"a": {"b": "x", "n": 1, "arr": [{"k": "v"}]}, "s": "x", "slash/key": {"t": "1"}})");
  struct Case {
    types::BodyFilter filter;
    bool changes;
  };
  using types::InjectAction;
  const std::vector<Case> cases = {
      {{"x", InjectAction::kReplace, "s"}, false},
      {{"y", InjectAction::kReplace, "s"}, true},
      {{"x", InjectAction::kReplace, "new"}, true},
      {{"x", InjectAction::kReplace, "a.b"}, false},
      {{"1", InjectAction::kReplace, "a.n"}, true},
      {{"v", InjectAction::kReplace, "a.arr.0.k"}, false},
      {{"w", InjectAction::kReplace, "a.arr.0.k"}, true},
      {{"w", InjectAction::kReplace, "a.arr.1.k"}, false},
      {{"w", InjectAction::kReplace, "a.arr.00.k"}, false},
      {{"w", InjectAction::kReplace, "missing.k"}, false},
      {{"w", InjectAction::kReplace, "s.k"}, false},
      {{"w", InjectAction::kReplace, "slash/key.t"}, false},
      {{std::nullopt, InjectAction::kDelete, "a.b"}, true},
      {{std::nullopt, InjectAction::kDelete, "a.missing"}, false},
      {{std::nullopt, InjectAction::kDelete, "a.arr.0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.path);
    EXPECT_EQ(body_filter_changes(c.filter, body), c.changes);
    json applied = body;
    ASSERT_TRUE(types::apply_body_filter(c.filter, applied));
    EXPECT_EQ(applied != body, c.changes);
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
