#include "kestro/types/cusp_function_request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestro/core/runtime.hpp"
#include "kestro/testing/net/http_server.hpp"

namespace kestro::types {
namespace {

using testing::ScriptedReply;

HttpRequestFunctionParts parts_for(std::string host, std::uint16_t port,
                                   std::optional<std::string> path = std::nullopt) {
  HttpRequestFunctionParts parts;
  parts.method = HttpMethod::kPost;
  parts.host = std::move(host);
  parts.port = port;
  parts.path = std::move(path);
  parts.timeout_connect = 5;
  parts.timeout = 5;
  parts.template_.data = nlohmann::json::object();
  return parts;
}

// The request the prepared request holds, or its error message.
std::string url_or_error(const HttpRequestFunctionParts& parts) {
  auto prepared = build_http_request(parts);
  EXPECT_TRUE(prepared.has_value());
  const auto& request = prepared->request();
  return request ? request->url.href() : "error: " + request.error().message();
}

TEST(BuildHttpRequest, FormsTheUrlFromItsParts) {
  auto bare = parts_for("127.0.0.1", 8443);
  EXPECT_EQ(credential_request_url_text(bare), "http://127.0.0.1:8443");
  EXPECT_EQ(url_or_error(bare), "http://127.0.0.1:8443/");

  auto with_query = parts_for("h", 8080, "/api?x=1");
  with_query.query_params = std::vector<StringMap>{{{"y", "a b"}}, {{"z", "&/"}}};
  EXPECT_EQ(url_or_error(with_query), "http://h:8080/api?x=1&y=a+b&z=%26%2F");

  auto tls_on_80 = parts_for("h", 80, "/p");
  tls_on_80.tls = true;
  EXPECT_EQ(url_or_error(tls_on_80), "https://h:80/p");

  auto empty_query = parts_for("h", 1, "/p");
  empty_query.query_params = std::vector<StringMap>{};
  EXPECT_EQ(url_or_error(empty_query), "http://h:1/p");

  EXPECT_EQ(credential_request_url_text(parts_for("h", 443, "api")), "http://h:443api");
  EXPECT_EQ(url_or_error(parts_for("h", 443, "api")), "error: invalid port number");
  EXPECT_EQ(url_or_error(parts_for("::1", 443)), "error: empty host");
  EXPECT_EQ(url_or_error(parts_for("exa mple.com", 443)),
            "error: invalid international domain name");
  EXPECT_EQ(url_or_error(parts_for("[::1]", 443)), "http://[::1]:443/");
}

TEST(BuildHttpRequest, ChecksAndAppendsHeadersAndWritesTheJsonBody) {
  auto parts = parts_for("h", 1, "/p");
  parts.headers = {{"X-Token", "one"}, {"x-token", "two"}, {"Content-Type", "text/plain"}};
  parts.template_.data = nlohmann::json::parse(R"({"b":[2.50,null,"\u0001\"é"],"a":1})");
  auto prepared = build_http_request(parts);
  ASSERT_TRUE(prepared.has_value());
  const auto& request = prepared->request().value();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.headers.get_all("x-token"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(request.headers.get_all("content-type"), std::vector<std::string_view>{"text/plain"});
  EXPECT_EQ(request.body, "{\"a\":1,\"b\":[2.5,null,\"\\u0001\\\"\xC3\xA9\"]}");

  auto plain = parts_for("h", 1);
  plain.template_.data = nullptr;
  auto null_body = build_http_request(plain);
  EXPECT_EQ(null_body->request()->body, "null");
  EXPECT_EQ(null_body->request()->headers.get("content-type"), "application/json");

  const std::pair<std::pair<std::string, std::string>, std::string> bad_headers[] = {
      {{"x-line", "a\nb"}, "failed to parse header value"},
      {{"bad name", "v"}, "invalid HTTP header name"},
  };
  for (const auto& [header, message] : bad_headers) {
    auto bad = parts_for("h", 1);
    bad.headers = {header};
    bad.query_params = std::vector<StringMap>{{{"q", "1"}}};
    auto held = build_http_request(bad);
    ASSERT_TRUE(held.has_value());
    ASSERT_FALSE(held->request().has_value());
    EXPECT_EQ(held->request().error().message(), message);
  }
}

TEST(BuildResolvedRequest, AppliesBodyFiltersToACopy) {
  auto parts = parts_for("h", 1);
  parts.template_.data = nlohmann::json::parse(R"({"data":{"PASSWORD":"$P","keep":1}})");
  const auto original = parts;

  AgentProxyDirectiveFiltersInjectHTTP filters;
  filters.body_filters = {BodyFilter{"secret", InjectAction::kReplace, "data.PASSWORD"},
                          BodyFilter{std::nullopt, InjectAction::kDelete, "data.keep"}};
  filters.header_filters = {HeaderFilter{"x-ignored", "v", InjectAction::kReplace}};
  auto prepared = build_resolved_request(parts, filters);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->request()->body, R"({"data":{"PASSWORD":"secret"}})");
  EXPECT_FALSE(prepared->request()->headers.contains("x-ignored"));
  EXPECT_EQ(parts, original);

  EXPECT_EQ(build_resolved_request(parts, std::nullopt)->request()->body,
            R"({"data":{"PASSWORD":"$P","keep":1}})");

  AgentProxyDirectiveFiltersInjectHTTP failing;
  failing.body_filters = {BodyFilter{std::nullopt, InjectAction::kReplace, "data.PASSWORD"}};
  auto failed = build_resolved_request(parts, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Body filter is missing its value field");
}

TEST(PreparedRequest, SendsItsRequestOrItsHeldError) {
  core::Runtime runtime(1);
  testing::TestHttpServer server;
  server.on("/token", ScriptedReply::text(200, R"({"token":"t"})", "application/json"));
  const auto send = [&](const PreparedRequest& prepared) {
    return boost::asio::co_spawn(
               runtime.executor(),
               [&]() -> boost::asio::awaitable<core::Result<std::string>> {
                 KESTRO_CO_ASSIGN_OR_RETURN(auto response, co_await prepared.send());
                 auto body = co_await response.bytes();
                 if (!body) co_return core::unexpected(core::Error(body.error()));
                 co_return *body;
               },
               boost::asio::use_future)
        .get();
  };

  auto parts = parts_for("127.0.0.1", server.port(), "/token");
  parts.method = HttpMethod::kGet;
  parts.query_params = std::vector<StringMap>{{{"scope", "a b"}}};
  parts.template_.data = nlohmann::json::parse(R"({"grant":"x"})");
  EXPECT_EQ(send(*build_http_request(parts)).value(), R"({"token":"t"})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/token?scope=a+b");
  EXPECT_EQ(requests[0].body, R"({"grant":"x"})");
  EXPECT_EQ(requests[0].headers.get("content-type"), "application/json");

  parts.headers = {{"x-bad", "a\r\nb"}};
  auto held = send(*build_http_request(parts));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(), "failed to parse header value");
  auto bad_host = parts_for("exa mple.com", server.port(), "/token");
  auto held_url = send(*build_http_request(bad_host));
  ASSERT_FALSE(held_url.has_value());
  EXPECT_EQ(held_url.error().message(), "invalid international domain name");
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// The head of an answer whose body passes the client's limit still comes back; reading the body
// is what fails.
TEST(PreparedRequest, LeavesTheBodyLimitToTheBodyRead) {
  core::Runtime runtime(1);
  testing::TestHttpServer server;
  auto big = ScriptedReply::text(200, "{}", "application/json");
  big.headers.emplace_back("content-length",
                           std::to_string(net::HttpClientConfig{}.max_body_bytes + 1));
  server.on("/big", big);
  const auto prepared = build_http_request(parts_for("127.0.0.1", server.port(), "/big"));
  ASSERT_TRUE(prepared.has_value());
  const auto outcome =
      boost::asio::co_spawn(
          runtime.executor(),
          [&]() -> boost::asio::awaitable<std::pair<std::uint16_t, std::string>> {
            auto response = co_await prepared->send();
            if (!response) co_return std::pair{std::uint16_t{0}, response.error().message()};
            auto body = co_await response->bytes();
            co_return std::pair{response->status(),
                                body ? "read" : core::format_error_chain(body.error())};
          },
          boost::asio::use_future)
          .get();
  EXPECT_EQ(outcome.first, 200);
  EXPECT_EQ(outcome.second, "error reading a body from connection; body limit exceeded");
}

}  // namespace
}  // namespace kestro::types
