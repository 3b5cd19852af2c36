#include "kestro/proxy/protocols/http/body.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string_view>

#include "kestro/testing/proxy/protocols/http/body_test_support.hpp"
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

// Holds some bytes already (as a parser's buffer does after the head) and must wait for the rest;
// or, told to, fails at once.
class HoldingSource final : public BodySource {
 public:
  HoldingSource(std::string held, std::string later, bool fail_now = false)
      : held_(std::move(held)), later_(std::move(later)), fail_now_(fail_now) {}
  std::optional<core::Result<std::size_t>> read_now(boost::asio::mutable_buffer out) override {
    if (fail_now_) return core::fail("bad chunk");
    if (held_.empty()) return std::nullopt;
    const std::size_t n = std::min(out.size(), held_.size());
    std::memcpy(out.data(), held_.data(), n);
    held_.erase(0, n);
    return n;
  }
  boost::asio::awaitable<core::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer out) override {
    ++waited;
    const std::size_t n = std::min(out.size(), later_.size());
    std::memcpy(out.data(), later_.data(), n);
    later_.erase(0, n);
    co_return n;
  }
  int waited = 0;

 private:
  std::string held_;
  std::string later_;
  bool fail_now_;
};

TEST(BodyTest, HeldBytesAreTakenAtOnceAndOnlyTheRestIsWaitedFor) {
  auto source = std::make_unique<HoldingSource>("held", "later");
  const HoldingSource& watched = *source;
  Body body(std::move(source));
  char buffer[16];
  auto now = body.read_now(boost::asio::buffer(buffer));
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(std::string_view(buffer, **now), "held");
  EXPECT_FALSE(body.read_now(boost::asio::buffer(buffer)));  // the rest needs a wait
  EXPECT_EQ(watched.waited, 0);
  auto later = testing::run(body.read_some(boost::asio::buffer(buffer)));
  ASSERT_TRUE(later);
  EXPECT_EQ(std::string_view(buffer, *later), "later");
  EXPECT_EQ(watched.waited, 1);

  // A failure found at once is kept like any other: the source is not asked again.
  auto failing = std::make_unique<HoldingSource>("", "never", true);
  const HoldingSource& failed = *failing;
  Body broken(std::move(failing));
  for (int i = 0; i < 2; ++i) {
    auto read = testing::run(broken.read_some(boost::asio::buffer(buffer)));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "bad chunk");
  }
  EXPECT_EQ(failed.waited, 0);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
