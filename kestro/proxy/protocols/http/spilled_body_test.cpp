#include "kestro/proxy/protocols/http/spilled_body.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>

#include "kestro/proxy/protocols/http/body_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

using testing_support::PieceSource;

// Bytes that differ from one position to the next, so that a lost or repeated piece shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
  return out;
}

struct Drained {
  std::string bytes;
  std::optional<std::string> error;
};

Drained drain(Body& body) {
  Drained out;
  std::string buffer(40000, '\0');
  while (true) {
    auto n = kestro::testing::run(body.read_some(boost::asio::buffer(buffer)));
    if (!n) {
      out.error = n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buffer.data(), *n);
  }
}

// Part of the body already in memory (a bounded read that stopped), the rest still streaming in
// pieces that cross the spill's write size.
Body half_read_body(const std::string& content, bool fail_at_end = false) {
  std::deque<std::string> pieces;
  for (std::size_t at = 0; at < content.size(); at += 700'001) {
    pieces.push_back(content.substr(at, 700'001));
  }
  Body body(std::make_unique<PieceSource>(std::move(pieces), fail_at_end));
  EXPECT_FALSE(kestro::testing::run(body.read_whole(1'000'000)).has_value());
  return body;
}

TEST(SpilledBodyTest, KeepsEveryByteInAPrivateNamelessFileAndForwardsThemFromThere) {
  const std::string content = pattern(3'500'000, 7);
  Body body = half_read_body(content);

  auto spilled = kestro::testing::run(SpilledBody::spill(body));
  ASSERT_TRUE(spilled.has_value()) << spilled.error().message();
  EXPECT_EQ(spilled->size(), content.size());
  // Hashed across the bytes that were in memory and the pieces that streamed in.
  EXPECT_EQ(spilled->sha256(), aws::sha256(content));
  EXPECT_TRUE(body.bytes().empty());
  EXPECT_FALSE(body.is_streaming());

  struct stat info {};
  ASSERT_EQ(::fstat(spilled->native_handle(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_nlink, 0u) << "the file must have no name another process could open";

  auto mapped = spilled->map();
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
  EXPECT_TRUE(mapped->view() == content);

  Body forwarded = spilled->body();
  EXPECT_TRUE(forwarded.is_streaming());
  EXPECT_FALSE(forwarded.is_replaced());
  const Drained out = drain(forwarded);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.bytes == content);
}

TEST(SpilledBodyTest, ASourceThatBreaksHalfWayLeavesTheBodyWithEverythingItGave) {
  const std::string content = pattern(2'300'000, 3);
  Body body = half_read_body(content, /*fail_at_end=*/true);

  auto spilled = kestro::testing::run(SpilledBody::spill(body));
  ASSERT_FALSE(spilled.has_value());
  EXPECT_NE(spilled.error().failure_line().find("connection reset"), std::string::npos);

  const Drained out = drain(body);
  EXPECT_TRUE(out.bytes == content) << out.bytes.size() << " of " << content.size();
  EXPECT_EQ(out.error, "connection reset");
}

TEST(SpilledBodyTest, AFileThatCannotBeMadeLeavesTheBodyUntouched) {
  const std::string content = pattern(1'200'000, 5);
  Body body = half_read_body(content);

  auto spilled =
      kestro::testing::run(SpilledBody::spill(body, "/nonexistent-kestro-spill-directory"));
  ASSERT_FALSE(spilled.has_value());
  EXPECT_NE(spilled.error().message().find("/nonexistent-kestro-spill-directory"),
            std::string::npos);

  const Drained out = drain(body);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.bytes == content);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
