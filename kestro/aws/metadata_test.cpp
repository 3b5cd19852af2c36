#include "kestro/aws/metadata.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string_view>

#include "kestro/core/runtime.hpp"
#include "kestro/net/url.hpp"
#include "kestro/testing/net/http_server.hpp"

namespace kestro::aws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedReply;
using testing::TestHttpServer;

class HttpMetadataReaderTest : public ::testing::Test {
 protected:
  core::Result<std::string> read(const std::string& url,
                                 std::chrono::milliseconds timeout = 200ms) {
    net::HttpRequest request;
    request.url = *net::Url::parse(url);
    return asio::co_spawn(runtime_.executor(),
                          reader_.get_metadata_text(std::move(request), timeout), asio::use_future)
        .get();
  }

  core::Runtime runtime_{2};
  HttpMetadataReader reader_{*net::HttpClient::create()};
};

TEST_F(HttpMetadataReaderTest, ReturnsTheBodyOfASuccessAndNamesTheUrlOfAnyOtherStatus) {
  TestHttpServer server;
  server.on("/ok", ScriptedReply::text(200, "body\n"));
  server.on("/empty", ScriptedReply::text(204, ""));
  server.on("/missing", ScriptedReply::text(404, "nope"));
  server.on("/redirected", ScriptedReply::text(302, ""));
  EXPECT_EQ(read(server.url("/ok")).value(), "body\n");
  EXPECT_EQ(read(server.url("/empty")).value(), "");
  for (const auto& [path, status] : {std::pair{"/missing", 404}, {"/redirected", 302}}) {
    auto failed = read(server.url(std::string(path) + "?q=1"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(),
              "Non-success status code (" + std::to_string(status) +
                  ") while accessing metadata URL: " + server.url(std::string(path) + "?q=1"));
  }
}

TEST_F(HttpMetadataReaderTest, GivesUpAfterTheTimeOutWithTheHttpClientsMessage) {
  TestHttpServer server;
  ScriptedReply slow = ScriptedReply::text(200, "late");
  slow.delay_before_head = 2s;
  server.on("/slow", slow);
  const auto start = std::chrono::steady_clock::now();
  auto failed = read(server.url("/slow"), 200ms);
  ASSERT_FALSE(failed.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(failed.error().message().empty());
}

TEST_F(HttpMetadataReaderTest, DecodesTheBodyByTheByteOrderMarkThenTheCharset) {
  struct Case {
    std::string_view body;
    std::optional<std::string_view> content_type;
    std::string_view text;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain", std::nullopt, "plain"},
      {"\xEF\xBB\xBFwith bom", "text/plain; charset=iso-8859-1", "with bom"},
      {"\xFF\xFEh\0i\0"sv, std::nullopt, "hi"},
      {"\xFE\xFF\0h\0i"sv, "text/plain; charset=utf-8", "hi"},
      {"h\0\x3D\xD8\x00\xDE"sv, "text/plain; charset=UTF-16LE", "h\xF0\x9F\x98\x80"},
      {"caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=unknown-charset", "caf\xEF\xBF\xBD"},
      {"caf\xE9", std::nullopt, "caf\xEF\xBF\xBD"},
  };
  TestHttpServer server;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ScriptedReply reply;
    reply.body = std::string(c.body);
    if (c.content_type) {
      reply.headers.emplace_back("content-type", std::string(*c.content_type));
    }
    const std::string path = "/case" + std::to_string(i);
    server.on(path, reply);
    EXPECT_EQ(read(server.url(path)).value(), c.text)
        << ::testing::PrintToString(std::string(c.body));
  }
}

}  // namespace
}  // namespace kestro::aws
