#include "kestro/proxy/protocols/http/filters/http_data_collector.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <cstring>

#include "kestro/proxy/protocols/http/http_body.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/filters/filter_test_support.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

using core::log::Level;
using directive::EventSeverity;
using kestro::testing::CapturedRecord;
using kestro::testing::LogCapture;
using testing::make_request;
using testing::message_with;
using testing::run_filter;
using types::HttpRequestType;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::http_data_collector";
constexpr std::string_view kBodyTarget = "kestro_proxy::protocols::http::http_body";

// Hands out its bytes, then the end: a body whose length nothing announced.
class StreamSource final : public BodySource {
 public:
  explicit StreamSource(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<core::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer out) override {
    const std::size_t n = std::min(out.size(), bytes_.size() - offset_);
    std::memcpy(out.data(), bytes_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

directive::CollectRequest header(std::string name) {
  return types::HttpCollectRequest{types::HeaderAsText{std::move(name)}};
}

directive::CollectRequest body_path(std::string_view path) {
  return types::HttpCollectRequest{types::BodyAsJson{types::parse_http_path(path).value()}};
}

directive::CollectRequest config_map() {
  return directive::K8sCollectRequest{directive::ConfigMapPath::parse("cm.key").value()};
}

shared::BaseContext context_collecting(std::optional<std::vector<directive::CollectRequest>> list) {
  shared::BaseContext context;
  directive::AgentProxyDirective directive;
  directive.id = "d-1";
  directive.server_workload.collect = std::move(list);
  context.set_directive(std::move(directive));
  return context;
}

types::CollectedHttpData collected(HttpRequestType type, std::string_view path,
                                   std::optional<std::string> value) {
  return {type, types::parse_http_path(path).value(), std::move(value)};
}

TEST(HttpDataCollectorTest, SkipsWithoutRequestDirectiveOrCollectList) {
  struct Case {
    bool request;
    bool directive;
    std::string_view skip;
  };
  const Case cases[] = {
      {false, true, "No HTTP request in the workload message, skipping filter."},
      {true, false, "No directive in the context, skipping filter."},
      {true, true, "No collection request in server workload, skipping filter."},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    shared::BaseContext context =
        c.directive ? context_collecting(std::nullopt) : shared::BaseContext{};
    WorkloadMessage message;
    if (c.request) {
      message.request =
          make_request(boost::beast::http::verb::post, "/", {{"Content-Type", "application/json"}});
      message.request->head.set(boost::beast::http::field::content_length, "2");
      message.request->body = Body(std::make_unique<StreamSource>("{}"));
    }
    run_filter(HttpDataCollector::shared_instance(), context, message);
    EXPECT_EQ(context.collected_http_data, nullptr);
    EXPECT_EQ(
        testing::without_step_lines(logs.records()),
        (std::vector<CapturedRecord>{{Level::Debug, std::string(kTarget), std::string(c.skip)}}));
    if (c.request) {
      EXPECT_TRUE(message.request->body.is_streaming());
    }
  }
}

TEST(HttpDataCollectorTest, CollectsHeadersAndBodyMembersAndForwardsTheBodyAsItArrived) {
  const std::string json =
      R"({"a": {"b": "s", "arr": [1, 2], "n": null, "big": 99999999999999999999, "x": 1.50}})";
  const std::string gz = GzipCodec().encode(json).value();
  auto request = make_request(boost::beast::http::verb::post, "/login",
                              {{"Content-Type", "application/json"},
                               {"Content-Encoding", "gzip"},
                               {"X-Tenant", "acme\tblue"},
                               {"X-Dup", "first"},
                               {"x-dup", "second"},
                               {"X-Bin", "caf\xc3\xa9"}});
  request.head.set(boost::beast::http::field::content_length, std::to_string(gz.size()));
  request.body = Body(std::make_unique<StreamSource>(gz));
  auto message = message_with(std::move(request));
  auto context = context_collecting(std::vector<directive::CollectRequest>{
      header("x-tenant"), header("X-Dup"), header("X-Bin"), header("Missing"), header("bad name"),
      config_map(), body_path("a.b"), body_path("a.arr"), body_path("a.n"), body_path("a.big"),
      body_path("a.x"), body_path("nope")});

  LogCapture logs;
  run_filter(HttpDataCollector::shared_instance(), context, message);

  ASSERT_NE(context.collected_http_data, nullptr);
  EXPECT_EQ(*context.collected_http_data,
            (std::vector<types::CollectedHttpData>{
                collected(HttpRequestType::kHeader, "x-tenant", "acme\tblue"),
                collected(HttpRequestType::kHeader, "X-Dup", "first"),
                collected(HttpRequestType::kHeader, "X-Bin", std::nullopt),
                collected(HttpRequestType::kHeader, "Missing", std::nullopt),
                collected(HttpRequestType::kHeader, "bad name", std::nullopt),
                collected(HttpRequestType::kBody, "a.b", "s"),
                collected(HttpRequestType::kBody, "a.arr", "[1,2]"),
                collected(HttpRequestType::kBody, "a.n", std::nullopt),
                collected(HttpRequestType::kBody, "a.big", "99999999999999999999"),
                collected(HttpRequestType::kBody, "a.x", "1.50"),
                collected(HttpRequestType::kBody, "nope", std::nullopt)}));
  EXPECT_EQ(context.error_message, std::nullopt);
  EXPECT_EQ(context.event_severity, EventSeverity::kInfo);
  EXPECT_EQ(testing::without_step_lines(logs.records_for(kTarget)),
            (std::vector<CapturedRecord>{
                {Level::Warn, std::string(kTarget),
                 "HTTP header 'X-Bin' contains non-ascii characters, can't convert to string: "
                 "failed to convert header to a str"},
                {Level::Warn, std::string(kTarget), "Couldn't find path 'a.n' in JSON body"},
                {Level::Warn, std::string(kTarget), "Couldn't find path 'nope' in JSON body"}}));
  // The compressed bytes go on untouched, under the length they came with.
  EXPECT_FALSE(message.request->body.is_replaced());
  EXPECT_EQ(message.request->body.bytes(), gz);
  EXPECT_EQ(message.request->head[boost::beast::http::field::content_length],
            std::to_string(gz.size()));
}

TEST(HttpDataCollectorTest, ABodyThatCannotBeUsedYieldsNoneWithoutPathWarnings) {
  struct Case {
    std::string name;
    std::optional<std::string_view> content_type;
    bool chunked;
    std::string bytes;
    std::optional<std::string> failure;
    EventSeverity severity;
  };
  const Case cases[] = {
      {"no content type", std::nullopt, false, R"({"a":{"b":"s"}})", std::nullopt,
       EventSeverity::kInfo},
      {"text/plain", "text/plain", false, R"({"a":{"b":"s"}})", std::nullopt, EventSeverity::kInfo},
      {"chunked", "application/json", true, R"({"a":{"b":"s"}})",
       "Request body size unknown. No body introspection/injection attempted by Kestro.",
       EventSeverity::kWarning},
      {"empty", "application/json", false, "", "Kestro unable to parse JSON in the request body.",
       EventSeverity::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = make_request(boost::beast::http::verb::post, "/");
    if (c.content_type) request.head.set(boost::beast::http::field::content_type, *c.content_type);
    if (c.chunked) {
      request.head.set(boost::beast::http::field::transfer_encoding, "chunked");
      request.body = Body(std::make_unique<StreamSource>(c.bytes));
    } else {
      request.body = Body(c.bytes);
    }
    auto message = message_with(std::move(request));
    auto context = context_collecting(std::vector<directive::CollectRequest>{body_path("a.b")});
    LogCapture logs;
    run_filter(HttpDataCollector::shared_instance(), context, message);
    ASSERT_NE(context.collected_http_data, nullptr);
    EXPECT_EQ(*context.collected_http_data, (std::vector<types::CollectedHttpData>{collected(
                                                HttpRequestType::kBody, "a.b", std::nullopt)}));
    EXPECT_EQ(context.error_message, c.failure);
    EXPECT_EQ(context.event_severity, c.severity);
    for (const auto& record : logs.records_for(kTarget)) EXPECT_EQ(record.level, Level::Debug);
    EXPECT_EQ(logs.records_for(kBodyTarget).size(), c.failure ? 1u : 0u);
    EXPECT_EQ(message.request->body.is_streaming(), c.chunked);
    EXPECT_FALSE(message.request->body.is_replaced());
  }
}

TEST(HttpDataCollectorTest, ACollectListWithoutHttpRequestsStillReadsTheBody) {
  for (auto list : {std::vector<directive::CollectRequest>{},
                    std::vector<directive::CollectRequest>{config_map()}}) {
    auto request =
        make_request(boost::beast::http::verb::post, "/", {{"Content-Type", "application/json"}});
    request.head.set(boost::beast::http::field::content_length, "5");
    request.body = Body(std::make_unique<StreamSource>("{\"a\":"));
    auto message = message_with(std::move(request));
    auto context = context_collecting(std::move(list));
    run_filter(HttpDataCollector::shared_instance(), context, message);
    ASSERT_NE(context.collected_http_data, nullptr);
    EXPECT_TRUE(context.collected_http_data->empty());
    // Read (the parse failed on it), and still held whole for forwarding.
    EXPECT_EQ(context.error_message, "Kestro unable to parse JSON in the request body.");
    EXPECT_FALSE(message.request->body.is_streaming());
    EXPECT_EQ(message.request->body.bytes(), "{\"a\":");
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
