#include "kestro/platform/gss.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kestro/core/runtime.hpp"
#include "kestro/platform/wmi.hpp"
#include "kestro/testing/platform/gss_acceptor.hpp"
#include "kestro/testing/platform/kdc.hpp"

namespace kestro::platform {
namespace {

class GssWithKdc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kdc_ = new testing::ThrowawayKdc(); }
  static void TearDownTestSuite() {
    delete kdc_;
    kdc_ = nullptr;
  }
  void SetUp() override {
    if (!kdc_->available()) {
      GTEST_SKIP() << kdc_->skip_reason();
    }
  }
  static testing::ThrowawayKdc* kdc_;
};
testing::ThrowawayKdc* GssWithKdc::kdc_ = nullptr;

TEST_F(GssWithKdc, MutualRoundTripCompletesTheContext) {
  boost::asio::io_context io;
  auto started = core::run_task(io, start_kerberos_client_context(kdc_->service_principal()));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_FALSE(started->token.empty());

  auto accepted = testing::gss_accept_token(started->token);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(accepted->client_principal, kdc_->client_principal());
  ASSERT_FALSE(accepted->reply_token.empty());

  EXPECT_TRUE(std::move(started->context).complete(accepted->reply_token).has_value());
}

TEST_F(GssWithKdc, AForeignOrMissingAnswerDoesNotCompleteTheContext) {
  auto started = GssClientContext::start(kdc_->service_principal());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const std::vector<std::uint8_t> garbage = {1, 2, 3};
  EXPECT_FALSE(std::move(started->context).complete(garbage).has_value());

  auto again = GssClientContext::start(kdc_->service_principal());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(std::move(again->context).complete({}).has_value());
  // A consumed context cannot be used a second time.
  EXPECT_FALSE(std::move(again->context).complete({}).has_value());
}

TEST_F(GssWithKdc, UnknownServiceFailsToStart) {
  auto started = GssClientContext::start("HTTP/unknown.example@" + kdc_->realm());
  ASSERT_FALSE(started.has_value());
  EXPECT_FALSE(started.error().message().empty());
}

TEST_F(GssWithKdc, DefaultRealmComesFromTheKerberosConfiguration) {
  // linux_computer_domain() falls back to it when the host name carries no DNS domain.
  EXPECT_EQ(kerberos_default_realm(), kdc_->realm());
  EXPECT_TRUE(linux_computer_domain().has_value());
}

TEST_F(GssWithKdc, NoCredentialsFailsToStart) {
  ASSERT_TRUE(kdc_->destroy_client_credentials().has_value());
  auto started = GssClientContext::start(kdc_->service_principal());
  ASSERT_TRUE(kdc_->obtain_client_credentials().has_value());
  ASSERT_FALSE(started.has_value());
  EXPECT_FALSE(started.error().message().empty());
}

}  // namespace
}  // namespace kestro::platform
