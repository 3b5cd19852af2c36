#include "kestro/assessment/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kestro/core/encoding.hpp"
#include "kestro/core/runtime.hpp"

namespace kestro::assessment {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return core::run_task(io, std::move(task));
}

KerberosAssessment kerberos_expiring_at(std::int64_t seconds) {
  const std::string json = R"({"expiresAt":)" + std::to_string(seconds) + "}";
  return KerberosAssessment{core::base64_encode(json), "sig"};
}

TEST(AssessmentCache, EntryEqualToNowIsStillFreshAndLifetimesDifferPerSlot) {
  auto clock = std::make_shared<core::ManualClock>();
  AssessmentCache cache(clock);
  EXPECT_FALSE(run(cache.get_ec2()).has_value());

  run(cache.set_ec2(AwsEc2Metadata{"doc", "sig"}));
  run(cache.set_sts(StsGetCallerIdentityRequestParameters{{}, "r"}));
  run(cache.set_azure(AzureAttestationMetadata{{"e", "s"}, "n"}));
  run(cache.set_host(HostAssessment{"h", "m", {}, {}, {}}));
  run(cache.set_ecs(AwsEcsMetadata{"c", "t"}));
  run(cache.set_lambda(AwsLambdaInfo{"arn"}));

  clock->advance(840s);
  EXPECT_TRUE(run(cache.get_sts()).has_value());
  clock->advance(1us);
  EXPECT_FALSE(run(cache.get_sts()).has_value());

  clock->advance(3600s - 840s - 1us);
  EXPECT_EQ(run(cache.get_ec2()), (AwsEc2Metadata{"doc", "sig"}));
  EXPECT_TRUE(run(cache.get_azure()).has_value());
  EXPECT_TRUE(run(cache.get_host()).has_value());
  EXPECT_TRUE(run(cache.get_ecs()).has_value());
  EXPECT_TRUE(run(cache.get_lambda()).has_value());
  clock->advance(1us);
  EXPECT_FALSE(run(cache.get_ec2()).has_value());
  EXPECT_FALSE(run(cache.get_azure()).has_value());
  EXPECT_FALSE(run(cache.get_host()).has_value());
  EXPECT_FALSE(run(cache.get_ecs()).has_value());
  EXPECT_FALSE(run(cache.get_lambda()).has_value());

  // The expired entry stays until a new answer replaces it.
  run(cache.set_ec2(AwsEc2Metadata{"doc2", "sig2"}));
  EXPECT_EQ(run(cache.get_ec2()), (AwsEc2Metadata{"doc2", "sig2"}));
}

// A plain read answers from the thread's copy of the entry until the slot is written again, and
// checks the copy's expiry as the waiting read checks the entry's.
TEST(CacheSlot, PlainReadsFollowEveryWriteAndExpiry) {
  auto clock = std::make_shared<core::ManualClock>();
  CacheSlot<AwsLambdaInfo> slot;
  CacheSlot<AwsLambdaInfo> other;
  const auto now = [&] { return clock->system_now(); };
  using Read = ReadNow<AwsLambdaInfo>;
  EXPECT_EQ(slot.try_read(now()), Read(std::optional<AwsLambdaInfo>()));
  run(slot.write(AwsLambdaInfo{"a"}, now() + 10s));
  EXPECT_EQ(slot.try_read(now()), Read(AwsLambdaInfo{"a"}));
  EXPECT_EQ(slot.try_read(now()), Read(AwsLambdaInfo{"a"}));
  EXPECT_EQ(other.try_read(now()), Read(std::optional<AwsLambdaInfo>()));  // a slot of its own
  clock->advance(10s);  // expiring exactly now: still returned
  EXPECT_EQ(slot.try_read(now()), Read(AwsLambdaInfo{"a"}));
  clock->advance(1ns);
  EXPECT_EQ(slot.try_read(now()), Read(std::optional<AwsLambdaInfo>()));
  run(slot.write(AwsLambdaInfo{"b"}, now() + 10s));
  EXPECT_EQ(slot.try_read(now()), Read(AwsLambdaInfo{"b"}));
  EXPECT_EQ(run(slot.read(now())), AwsLambdaInfo{"b"});
}

// Readers on several threads read without waiting while a writer replaces the entry: each
// answer is an entry that was written, never older than one the reader saw before, and once the
// writer is done every reader sees the last one.
TEST(CacheSlot, ReadersOnOtherThreadsFollowAWriter) {
  constexpr int kWrites = 3000;
  CacheSlot<AwsLambdaInfo> slot;
  const auto expiry = core::Clock::SystemTime::max();
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      int seen = -1;
      const auto version = [&](const ReadNow<AwsLambdaInfo>& read) {
        return read && *read ? std::stoi((*read)->arn) : -1;
      };
      while (writing.load()) {
        const auto read = slot.try_read(core::Clock::SystemTime());
        if (!read || !*read) continue;
        if (version(read) < seen) ++failures;
        seen = version(read);
      }
      ReadNow<AwsLambdaInfo> last;
      while (!(last = slot.try_read(core::Clock::SystemTime()))) std::this_thread::yield();
      if (version(last) != kWrites - 1) ++failures;
    });
  }
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int version = 0; version < kWrites; ++version) {
          // A named local: GCC 12 mishandles temporaries made inside a co_await expression.
          AwsLambdaInfo info{std::to_string(version)};
          co_await slot.write(std::move(info), expiry);
        }
      },
      [&](std::exception_ptr) { work.reset(); });
  io.run();
  writing.store(false);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(AssessmentCache, CopiesShareTheSameSlots) {
  auto clock = std::make_shared<core::ManualClock>();
  AssessmentCache cache(clock);
  AssessmentCache copy = cache;
  run(copy.set_lambda(AwsLambdaInfo{"arn"}));
  EXPECT_EQ(run(cache.get_lambda()), AwsLambdaInfo{"arn"});
  run(cache.sts_store()->set_sts(StsGetCallerIdentityRequestParameters{{}, "r"}));
  EXPECT_TRUE(run(copy.get_sts()).has_value());
}

TEST(AssessmentCache, KerberosDocumentIsKeptUntilItsOwnExpiry) {
  auto clock = std::make_shared<core::ManualClock>();
  AssessmentCache cache(clock);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch())
          .count();

  const auto hour = kerberos_expiring_at(now + 3600);
  ASSERT_TRUE(run(cache.set_kerberos(hour)).has_value());
  clock->advance(3600s);
  EXPECT_EQ(run(cache.get_kerberos()), hour);
  clock->advance(1s);
  EXPECT_FALSE(run(cache.get_kerberos()).has_value());

  // A document that expired already is stored but never returned.
  const auto past = kerberos_expiring_at(now - 10);
  ASSERT_TRUE(run(cache.set_kerberos(past)).has_value());
  EXPECT_FALSE(run(cache.get_kerberos()).has_value());
}

TEST(AssessmentCache, KerberosDocumentWithoutReadableExpiryIsNotStored) {
  auto clock = std::make_shared<core::ManualClock>();
  AssessmentCache cache(clock);
  const std::string prefix =
      "Retrieving expiration from Kerberos attestation document failed, skipping "
      "attestation-document caching: ";
  auto missing =
      run(cache.set_kerberos(KerberosAssessment{core::base64_encode(R"({"other":1})"), "sig"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().failure_line(), prefix + "No field 'expiresAt' in decoded JSON");
  // An expiry before the epoch is refused like an unreadable one.
  EXPECT_FALSE(run(cache.set_kerberos(kerberos_expiring_at(-1))).has_value());
  EXPECT_FALSE(run(cache.get_kerberos()).has_value());
}

}  // namespace
}  // namespace kestro::assessment
