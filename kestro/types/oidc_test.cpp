#include "kestro/types/oidc.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestro/core/runtime.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"

namespace kestro::types {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedReply;

class FetchJwks : public ::testing::Test {
 protected:
  core::Result<nlohmann::json> fetch(std::string url, std::chrono::milliseconds timeout = 2s) {
    return boost::asio::co_spawn(runtime_.executor(), fetch_jwks(std::move(url), timeout),
                                 boost::asio::use_future)
        .get();
  }

  core::Runtime runtime_{1};
  testing::TestHttpServer server_;
};

TEST_F(FetchJwks, ReadsTheKeySetAndLogsTheUrl) {
  testing::LogCapture logs;
  server_.on("/.well-known/openid-configuration/jwks",
             ScriptedReply::text(200, R"({"keys":[{"kty":"EC","kid":"k1"}]})", "application/json"));
  const std::string url = jwks_url(server_.url(""));
  EXPECT_EQ(url, server_.url("/.well-known/openid-configuration/jwks"));
  auto jwks = fetch(url);
  ASSERT_TRUE(jwks.has_value()) << jwks.error().failure_line();
  EXPECT_EQ((*jwks)["keys"][0]["kid"], "k1");
  EXPECT_TRUE(
      logs.contains(core::log::Level::Debug, "kestro_types::oidc", "Fetching JWKS from " + url));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(jwks_url("https://issuer.example/"),
            "https://issuer.example//.well-known/openid-configuration/jwks");
}

TEST_F(FetchJwks, FailsOnStatusBodyAndTimeOut) {
  server_.on("/missing", ScriptedReply::text(404, "{}"));
  server_.on("/teapot", ScriptedReply::text(599, "{}"));
  server_.on("/html", ScriptedReply::text(200, "<html>"));
  server_.on("/nokeys", ScriptedReply::text(200, R"({"keys":{}})"));
  server_.on("/trailing", ScriptedReply::text(200, R"({"keys":[]} x)"));
  ScriptedReply slow;
  slow.delay_before_head = 5s;
  server_.on("/slow", slow);

  EXPECT_EQ(fetch(server_.url("/missing")).error().message(),
            "Failed to fetch JWKS, received response code 404 Not Found");
  EXPECT_EQ(fetch(server_.url("/teapot")).error().message(),
            "Failed to fetch JWKS, received response code 599 <unknown status code>");
  for (const auto* path : {"/html", "/nokeys", "/trailing"}) {
    auto failed = fetch(server_.url(path));
    ASSERT_FALSE(failed.has_value()) << path;
    EXPECT_EQ(failed.error().message(), "error decoding response body") << path;
    EXPECT_EQ(failed.error().causes().size(), 1u) << path;
  }
  auto slow_result = fetch(server_.url("/slow"), 200ms);
  ASSERT_FALSE(slow_result.has_value());
  EXPECT_EQ(core::format_error_chain(slow_result.error()),
            "error sending request for url (" + server_.url("/slow") + "); operation timed out");
}

}  // namespace
}  // namespace kestro::types
