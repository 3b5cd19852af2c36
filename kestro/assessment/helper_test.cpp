#include "kestro/assessment/helper.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestro/core/runtime.hpp"
#include "kestro/testing/net/http_server.hpp"

namespace kestro::assessment {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedReply;

ScriptedReply bytes_reply(std::uint16_t status, std::string body,
                          std::optional<std::string> content_type = std::nullopt) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  if (content_type) reply.headers.emplace_back("content-type", *content_type);
  return reply;
}

class MetadataHelper : public ::testing::Test {
 protected:
  core::Result<std::string> get(const std::string& url, std::uint64_t timeout_ms = 2000,
                                std::string method = "GET") {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = *net::Url::parse(url);
    return boost::asio::co_spawn(runtime_.executor(),
                                 get_metadata_text(std::move(request), timeout_ms),
                                 boost::asio::use_future)
        .get();
  }

  core::Runtime runtime_{1};
  testing::TestHttpServer server_;
};

TEST_F(MetadataHelper, InsistsOnASuccessStatus) {
  struct Case {
    std::uint16_t status;
    bool ok;
  };
  for (const auto& c : {Case{200, true}, Case{204, true}, Case{299, true}, Case{300, false},
                        Case{301, false}, Case{401, false}, Case{404, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    const std::string body = c.status == 200 || c.status == 204 ? "" : "some body";
    server_.enqueue(bytes_reply(c.status, body));
    const std::string url = server_.url("/latest/api/token");
    auto text = get(url, 2000, "PUT");
    if (c.ok) {
      ASSERT_TRUE(text.has_value()) << text.error().message();
      EXPECT_EQ(*text, body);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().message(), "Non-success status code (" + std::to_string(c.status) +
                                            ") while accessing metadata URL: " + url);
      EXPECT_TRUE(text.error().causes().empty());
    }
  }
  // The successful exchanges reuse the shared client's pooled connection; a failed one leaves
  // its body unread, and its connection goes with it.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[2].connection, 1u);
  EXPECT_EQ(requests[3].connection, 1u);
  EXPECT_EQ(requests[4].connection, 2u);
  EXPECT_EQ(requests.front().headers.get("accept"), "*/*");
}

TEST_F(MetadataHelper, FollowsRedirectsAndNamesTheOriginalUrl) {
  server_.on("/start", ScriptedReply::redirect(302, "/middle"));
  server_.on("/middle", ScriptedReply::redirect(307, "/final"));
  server_.on("/final", bytes_reply(200, "document"));
  EXPECT_EQ(get(server_.url("/start")).value(), "document");

  server_.on("/gone", ScriptedReply::redirect(301, "/missing"));
  EXPECT_EQ(get(server_.url("/gone")).error().message(),
            "Non-success status code (404) while accessing metadata URL: " + server_.url("/gone"));

  server_.set_handler([](const testing::RecordedRequest& r) -> std::optional<ScriptedReply> {
    if (r.path() == "/loop") return ScriptedReply::redirect(302, "/loop");
    return std::nullopt;
  });
  EXPECT_EQ(get(server_.url("/loop")).error().message(),
            "error following redirect for url (" + server_.url("/loop") + "); too many redirects");
}

TEST_F(MetadataHelper, DecodesTheBodyByCharsetAndByteOrderMark) {
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    std::string text;
  };
  const Case cases[] = {
      {"\xE9", "text/plain; charset=ISO-8859-1", "\xC3\xA9"},
      {"\x80", "text/plain; charset=latin1", "\xE2\x82\xAC"},
      {"caf\xC3\xA9", "text/plain; charset=no-such-label", "caf\xC3\xA9"},
      {"caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"caf\xC3\xA9", "not a media type; charset=latin1", "caf\xC3\xA9"},
      {std::string("\xFF\xFE"
                   "a\0\xE9\0",
                   6),
       "text/plain; charset=utf-8", "a\xC3\xA9"},
      {std::string("\xFE\xFF\0a", 4), std::nullopt, "a"},
      {"\xEF\xBB\xBFx", "text/plain; charset=latin1", "x"},
      {"a\xFF"
       "b",
       "application/json",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC4\xE5", "text/plain; charset=\"windows-1251\"", "\xD0\x94\xD0\xB5"},
  };
  for (const auto& c : cases) {
    server_.enqueue(bytes_reply(200, c.body, c.content_type));
    auto text = get(server_.url("/doc"));
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, c.text) << c.content_type.value_or("(none)");
  }
}

TEST_F(MetadataHelper, ReportsExchangeFailuresInTheirOwnWords) {
  ScriptedReply stalled_head;
  stalled_head.delay_before_head = 5s;
  server_.on("/stalled-head", stalled_head);
  ScriptedReply stalled_body = bytes_reply(200, "0123456789");
  stalled_body.stall_after_body_bytes = 3;
  server_.on("/stalled-body", stalled_body);

  const std::string head_url = server_.url("/stalled-head");
  auto head = get(head_url, 200);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().message(),
            "error sending request for url (" + head_url + "); operation timed out");
  EXPECT_TRUE(head.error().causes().empty());

  auto body = get(server_.url("/stalled-body"), 200);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message(), "error reading a body from connection");
  EXPECT_EQ(body.error().causes(), std::vector<std::string>{"operation timed out"});

  std::string refused_url;
  {
    testing::TestHttpServer gone;
    refused_url = gone.url("/latest/api/token");
  }
  auto refused = get(refused_url, 200);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "error sending request for url (" + refused_url +
                                           "); tcp connect error; Connection refused");
  EXPECT_TRUE(refused.error().causes().empty());
}

}  // namespace
}  // namespace kestro::assessment
