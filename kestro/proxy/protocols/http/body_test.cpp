#include "kestro/proxy/protocols/http/body.hpp"

#include <gtest/gtest.h>

#include <deque>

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

}  // namespace
}  // namespace kestro::proxy::protocols::http
