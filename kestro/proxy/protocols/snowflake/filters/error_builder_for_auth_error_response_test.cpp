#include "kestro/proxy/protocols/snowflake/filters/error_builder_for_auth_error_response.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <cstring>

#include "kestro/proxy/protocols/http/http_body.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::snowflake::filters {
namespace {

using core::log::Level;
using directive::EventSeverity;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using shared::ApplicationProtocol;

constexpr std::string_view kTarget =
    "kestro_proxy::protocols::snowflake::filters::error_builder_for_auth_error_response";
constexpr std::string_view kLoginUri = "https://acct.example/session/v1/login-request";
constexpr std::string_view kRefused =
    R"({"data": {"nextAction": "RETRY_LOGIN"}, "code": "390100", )"
    R"("message": "Incorrect username or password was specified.", "success": false})";

// Hands out its bytes in pieces, then the end.
class StreamSource final : public http::BodySource {
 public:
  explicit StreamSource(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<core::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer out) override {
    const std::size_t n = std::min({out.size(), bytes_.size() - offset_, std::size_t{1} << 20});
    std::memcpy(out.data(), bytes_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

struct Case {
  std::string name;
  std::string body;
  std::optional<std::string_view> encoding = std::nullopt;
  std::string_view uri = kLoginUri;
  ApplicationProtocol protocol = ApplicationProtocol::Snowflake;
  bool announce_length = true;
  // What the filter should leave behind.
  bool examined = true;
  std::optional<std::string> response_error = std::nullopt;
  std::optional<std::string> error_line = std::nullopt;
};

std::string gzip(std::string_view text) { return http::GzipCodec().encode(text).value(); }

TEST(ErrorBuilderAuthErrorResponseTest, RecordsARefusedLoginAndForwardsTheResponseAsItCame) {
  const std::string too_large(http::kIntrospectionLimit + 1, ' ');
  const Case cases[] = {
      {.name = "refused",
       .body = std::string(kRefused),
       .response_error = "Incorrect username or password was specified."},
      {.name = "accepted", .body = R"({"success": true, "message": "ignored"})"},
      {.name = "gzip",
       .body = gzip(kRefused),
       .encoding = "gzip",
       .response_error = "Incorrect username or password was specified."},
      {.name = "query",
       .body = std::string(kRefused),
       .uri = "https://acct.example/session/v1/login-request?requestId=1",
       .response_error = "Incorrect username or password was specified."},
      {.name = "trailing slash",
       .body = std::string(kRefused),
       .uri = "https://acct.example/session/v1/login-request/",
       .examined = false},
      {.name = "v2",
       .body = std::string(kRefused),
       .uri = "https://acct.example/session/v2/login-request",
       .examined = false},
      {.name = "not snowflake",
       .body = std::string(kRefused),
       .protocol = ApplicationProtocol::HTTP,
       .examined = false},
      {.name = "array", .body = "[1, 2]", .error_line = "Response body is not json object"},
      {.name = "success as text",
       .body = R"({"success": "true", "message": "m"})",
       .error_line = "Auth response didn't contain proper success key."},
      {.name = "no success",
       .body = R"({"message": "m"})",
       .error_line = "Auth response didn't contain proper success key."},
      {.name = "message not text", .body = R"({"success": false, "message": 390100})"},
      {.name = "no message", .body = R"({"success": false})"},
      {.name = "not json",
       .body = R"({"success": false, "message": "secret)",
       .error_line = "invalid JSON at byte 38"},
      {.name = "br",
       .body = std::string(kRefused),
       .encoding = "br",
       .error_line = "unsupported content encoding for: br"},
      {.name = "announced too large",
       .body = too_large,
       .error_line = "Response body exceeded Kestro's introspection size. Login response not "
                     "examined."},
      {.name = "streamed too large",
       .body = too_large,
       .announce_length = false,
       .error_line = "Response body exceeded Kestro's introspection size. Login response not "
                     "examined."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared::BaseContext context;
    context.application_protocol = c.protocol;
    context.request_uri = boost::urls::url(c.uri);
    context.response_error_message = "earlier";
    http::WorkloadMessage message;
    message.response.emplace();
    auto& response = *message.response;
    response.head.result(c.response_error ? 403 : 200);
    response.head.set(boost::beast::http::field::content_type, "application/json");
    if (c.encoding) response.head.set(boost::beast::http::field::content_encoding, *c.encoding);
    if (c.announce_length) {
      response.head.set(boost::beast::http::field::content_length, std::to_string(c.body.size()));
    }
    response.body = http::Body(std::make_unique<StreamSource>(c.body));

    LogCapture logs;
    http::filters::testing::run_filter(ErrorBuilderAuthErrorResponse::shared_instance(), context,
                                       message);

    EXPECT_EQ(context.response_error_message, c.response_error.value_or("earlier"));
    EXPECT_EQ(context.event_severity,
              c.response_error ? EventSeverity::kError : EventSeverity::kInfo);
    std::vector<CapturedRecord> expected;
    if (c.examined && c.error_line) {
      expected.push_back({Level::Error, std::string(kTarget), *c.error_line});
    }
    EXPECT_EQ(http::filters::testing::without_step_lines(logs.records()), expected);
    EXPECT_FALSE(response.body.is_replaced());
    if (!c.examined) {
      EXPECT_TRUE(response.body.is_streaming());
    }
    auto whole = kestro::testing::run(response.body.read_whole(c.body.size()));
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(*whole == c.body);
  }
}

TEST(ErrorBuilderAuthErrorResponseTest, ARequestWithoutResponseIsLeftAlone) {
  shared::BaseContext context;
  context.application_protocol = ApplicationProtocol::Snowflake;
  context.request_uri = boost::urls::url(kLoginUri);
  http::WorkloadMessage message;
  LogCapture logs;
  http::filters::testing::run_filter(ErrorBuilderAuthErrorResponse::shared_instance(), context,
                                     message);
  EXPECT_TRUE(http::filters::testing::without_step_lines(logs.records()).empty());
  EXPECT_EQ(context.response_error_message, std::nullopt);
}

}  // namespace
}  // namespace kestro::proxy::protocols::snowflake::filters
