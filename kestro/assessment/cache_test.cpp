#include "kestro/assessment/cache.hpp"

#include <gtest/gtest.h>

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
