#include "kestro/proxy/protocols/http/body.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

// Hands out its pieces one read at a time; then the end, or a failure when told to.
class PieceSource final : public BodySource {
 public:
  explicit PieceSource(std::deque<std::string> pieces, bool fail_at_end = false)
      : pieces_(std::move(pieces)), fail_at_end_(fail_at_end) {}
  boost::asio::awaitable<core::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer out) override {
    if (pieces_.empty()) {
      if (fail_at_end_) co_return core::fail("connection reset");
      co_return std::size_t{0};
    }
    auto& piece = pieces_.front();
    const std::size_t n = std::min(out.size(), piece.size());
    std::memcpy(out.data(), piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> pieces_;
  bool fail_at_end_;
};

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
