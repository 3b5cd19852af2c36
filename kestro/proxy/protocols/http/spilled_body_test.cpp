#include "kestro/proxy/protocols/http/spilled_body.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <vector>

#include "kestro/testing/proxy/protocols/http/body_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

using testing_support::PieceSource;
namespace fs = std::filesystem;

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

// The process's open descriptors.
std::set<int> open_descriptors() {
  std::set<int> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    out.insert(std::atoi(entry.path().filename().c_str()));
  }
  return out;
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

  // The spill's file is the one regular file of its size among the process's descriptors.
  struct stat info {};
  int files = 0;
  for (const int fd : open_descriptors()) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        static_cast<std::size_t>(opened.st_size) != content.size()) {
      continue;
    }
    info = opened;
    ++files;
  }
  ASSERT_EQ(files, 1);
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

// A directory of the test's own, so that its spill files can be told from any other descriptor.
class SpillDirectory {
 public:
  SpillDirectory() {
    std::string name = (fs::temp_directory_path() / "kestro-spill-test-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = name;
  }
  ~SpillDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // Descriptors of this process that lead to a file in the directory (named or not).
  std::size_t open_files() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = fs::read_symlink(entry.path(), ec);
      if (!ec && target.string().starts_with(path_.string() + "/")) ++count;
    }
    return count;
  }

 private:
  fs::path path_;
};

// A client that never stops sending; it gives up on its own after `runaway` bytes, so that a
// spill without a bound fails with its error instead of filling the disk.
class EndlessSource final : public BodySource {
 public:
  EndlessSource(std::size_t runaway, std::size_t& given) : runaway_(runaway), given_(given) {}
  asio::awaitable<core::Result<std::size_t>> read_some(asio::mutable_buffer out) override {
    if (given_ >= runaway_) co_return core::fail("runaway upload");
    const std::string bytes = pattern(std::min<std::size_t>(out.size(), 65536), given_ % 251);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    given_ += bytes.size();
    co_return bytes.size();
  }

 private:
  std::size_t runaway_;
  std::size_t& given_;
};

TEST(SpilledBodyTest, ABodyBeyondTheBoundYieldsTheKeptPrefixThenFailsForGoodAndLeavesNoFile) {
  const std::string content = pattern(3'500'000, 11);
  struct Case {
    const char* name;
    std::uint64_t limit;
  };
  // The body in hand holds its first 1'400'002 bytes; the rest streams in pieces.
  const std::vector<Case> cases = {
      {"bound in the streamed part", 2'500'000},
      {"one byte over the bound", 3'499'999},
      {"bound inside the bytes in memory", 1'000'000},
      {"bound of nothing", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SpillDirectory directory;
    Body body = half_read_body(content);
    auto spilled = kestro::testing::run(SpilledBody::spill(body, directory.path(), c.limit));
    ASSERT_FALSE(spilled.has_value());
    const std::string expected_error = fmt::format("the body is longer than {} bytes", c.limit);
    EXPECT_EQ(spilled.error().message(), expected_error);
    // Forwarding reads what was kept, in order, and then can only fail: the request never ends
    // as if it were complete, and nothing more is read from the client.
    EXPECT_TRUE(body.is_streaming());
    const Drained out = drain(body);
    EXPECT_EQ(out.bytes.size(), c.limit);
    EXPECT_TRUE(out.bytes == content.substr(0, c.limit));
    EXPECT_EQ(out.error, expected_error);
    char byte;
    auto again = kestro::testing::run(body.read_some(boost::asio::buffer(&byte, 1)));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), expected_error);
    // The file went with its last byte, while the body is still held.
    EXPECT_EQ(directory.open_files(), 0u);
  }
}

TEST(SpilledBodyTest, ABodyOfExactlyTheBoundIsKeptWhole) {
  const std::string content = pattern(3'500'000, 13);
  const SpillDirectory directory;
  Body body = half_read_body(content);
  auto spilled = kestro::testing::run(SpilledBody::spill(body, directory.path(), content.size()));
  ASSERT_TRUE(spilled.has_value()) << spilled.error().message();
  EXPECT_EQ(spilled->size(), content.size());
  EXPECT_EQ(spilled->sha256(), aws::sha256(content));
  Body forwarded = spilled->body();
  const Drained out = drain(forwarded);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.bytes == content);
}

TEST(SpilledBodyTest, AnEndlessUploadStopsAtTheBoundAndItsFileClosesWithTheBody) {
  constexpr std::uint64_t kLimit = 3 * 1024 * 1024 + 17;
  const SpillDirectory directory;
  std::size_t given = 0;
  Body body(std::make_unique<EndlessSource>(64 * 1024 * 1024, given));
  auto spilled = kestro::testing::run(SpilledBody::spill(body, directory.path(), kLimit));
  ASSERT_FALSE(spilled.has_value());
  EXPECT_EQ(spilled.error().message(), fmt::format("the body is longer than {} bytes", kLimit));
  EXPECT_LE(given, kLimit + 65536);
  // Held until the body is read back or dropped.
  EXPECT_EQ(directory.open_files(), 1u);
  char some[100];
  auto first = kestro::testing::run(body.read_some(boost::asio::buffer(some)));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(std::string_view(some, *first), pattern(100, 0));
  body = Body();
  EXPECT_EQ(directory.open_files(), 0u);
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
