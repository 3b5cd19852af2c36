#include "kestro/proxy/protocols/http/body.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string_view>

#include "kestro/proxy/protocols/http/body_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

using testing_support::PieceSource;

std::string drain(Body& body) {
  std::string out;
  char buffer[3];
  while (true) {
    auto n = testing::run(body.read_some(boost::asio::buffer(buffer)));
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

TEST(BodyTest, AWholeReadWithinTheBoundKeepsTheBodyForForwarding) {
  Body body(std::make_unique<PieceSource>(std::deque<std::string>{"hel", "lo ", "world"}));
  auto whole = testing::run(body.read_whole(11));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, "hello world");
  EXPECT_FALSE(body.is_streaming());
  EXPECT_FALSE(body.is_replaced());
  EXPECT_EQ(drain(body), "hello world");
}

TEST(BodyTest, ABodyOverTheBoundFailsTheReadButLosesNoByte) {
  Body body(std::make_unique<PieceSource>(std::deque<std::string>{"0123456789", "abcdef"}));
  auto whole = testing::run(body.read_whole(8));
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "the body is longer than 8 bytes");
  EXPECT_TRUE(body.is_streaming());
  EXPECT_EQ(drain(body), "0123456789abcdef");
}

TEST(BodyTest, ASourceFailureIsReportedAndReplaceDropsTheRest) {
  Body body(std::make_unique<PieceSource>(std::deque<std::string>{"abc"}, true));
  auto whole = testing::run(body.read_whole());
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().failure_line(), "reading the body failed: connection reset");
  body.replace("{\"new\":1}");
  EXPECT_TRUE(body.is_replaced());
  EXPECT_FALSE(body.is_streaming());
  EXPECT_EQ(drain(body), "{\"new\":1}");
}

// Fails once and would then wait for ever, as a client connection that broke off does.
class BreakingSource final : public BodySource {
 public:
  boost::asio::awaitable<core::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer out) override {
    ++reads;
    if (reads == 1) {
      std::memcpy(out.data(), "abc", 3);
      co_return std::size_t{3};
    }
    if (reads == 2) co_return core::fail("partial message");
    ADD_FAILURE() << "a broken source was read again";
    co_return core::fail("read again");
  }
  int reads = 0;
};

TEST(BodyTest, ABrokenSourceIsNeverReadAgain) {
  auto source = std::make_unique<BreakingSource>();
  const BreakingSource& watched = *source;
  Body body(std::move(source));
  auto whole = testing::run(body.read_whole());
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().failure_line(), "reading the body failed: partial message");
  // Forwarding gets what arrived, then the same failure at once, as often as it asks.
  char buffer[8];
  auto first = testing::run(body.read_some(boost::asio::buffer(buffer)));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::string_view(buffer, *first), "abc");
  for (int i = 0; i < 2; ++i) {
    auto next = testing::run(body.read_some(boost::asio::buffer(buffer)));
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().message(), "partial message");
  }
  EXPECT_FALSE(testing::run(body.read_whole()).has_value());
  EXPECT_EQ(watched.reads, 2);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
