#include "kestro/assessment/kerberos/kerberos_assessment.hpp"

#include <gtest/gtest.h>

#include "kestro/assessment/host/host_assessment.hpp"
#include "kestro/assessment/kerberos/base64.hpp"
#include "kestro/assessment/kerberos/windows/service_principal.hpp"
#include "kestro/core/encoding.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/testing/assessment/kerberos/kerberos_mocks.hpp"
#include "kestro/testing/platform/gss_acceptor.hpp"
#include "kestro/testing/platform/kdc.hpp"

namespace kestro::assessment::kerberos {
namespace {

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return core::run_task(io, std::move(task));
}

TEST(Base64Canonical, DecodesAndNamesEachFault) {
  const std::pair<const char*, core::Result<std::string>> cases[] = {
      {"", std::string("")},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/8=", std::string("\xFB\xFF")},
      {"YQ", core::fail("Invalid padding")},
      {"YWI", core::fail("Invalid padding")},
      {"YQ===", core::fail("Invalid padding")},
      {"YWJjZ", core::fail("Invalid input length: 5")},
      {"YW=j", core::fail("Invalid symbol 61, offset 2.")},
      {"=YWJ", core::fail("Invalid symbol 61, offset 0.")},
      {"YW J", core::fail("Invalid symbol 32, offset 2.")},
      {"YW-_", core::fail("Invalid symbol 45, offset 2.")},
      {"YR==", core::fail("Invalid last symbol 82, offset 1.")},
      {"YWJ=\n", core::fail("Invalid symbol 61, offset 3.")},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(decode_base64_canonical(text), expected) << '"' << text << '"';
  }
}

TEST(KerberosAssessmentReader, ObjectAndArrayForms) {
  const std::pair<const char*, core::Result<KerberosAssessment>> cases[] = {
      {R"({"document":"d","signature":"s"})", KerberosAssessment{"d", "s"}},
      {R"( {"signature":"s","extra":[1,{"x":null}],"document":"d"} )",
       KerberosAssessment{"d", "s"}},
      {R"(["d","s"])", KerberosAssessment{"d", "s"}},
      {R"({"document":"d"})", core::fail("missing field `signature` at line 1 column 16")},
      {R"({"document":"d","document":"e","signature":"s"})",
       core::fail("duplicate field `document` at line 1 column 17")},
      {R"({"document":1,"signature":"s"})",
       core::fail("invalid type: integer `1`, expected a string at line 1 column 13")},
      {R"(["d"])",
       core::fail("invalid length 1, expected struct KerberosAssessment with 2 elements at line 1 "
                  "column 5")},
      {R"({"document":"d","signature":"s"}x)",
       core::fail("trailing characters at line 1 column 33")},
  };
  for (const auto& [text, expected] : cases) {
    auto read = read_kerberos_assessment(text);
    EXPECT_EQ(read, expected) << text << " gave "
                              << (read ? read->document + "/" + read->signature
                                       : read.error().message());
  }
  EXPECT_EQ(compact_json(json_value(KerberosAssessment{"d", "s"})),
            R"({"document":"d","signature":"s"})");
}

TEST(CredentialsExpiry, ReadsTheIntegerExpiresAt) {
  auto doc = [](std::string_view json) {
    return KerberosAssessment{core::base64_encode(json), "s"};
  };
  const std::pair<KerberosAssessment, core::Result<std::int64_t>> cases[] = {
      {doc(R"({"expiresAt":1700003600,"other":1})"), std::int64_t{1700003600}},
      {doc(R"({"expiresAt":-5})"), std::int64_t{-5}},
      {doc(R"({"expiresAt":9223372036854775807})"), std::int64_t{INT64_MAX}},
      {doc(R"({"expiresAt":9223372036854775808})"),
       core::fail("No field 'expiresAt' in decoded JSON")},
      {doc(R"({"expiresAt":1.5})"), core::fail("No field 'expiresAt' in decoded JSON")},
      {doc(R"({"expiresAt":"1700003600"})"), core::fail("No field 'expiresAt' in decoded JSON")},
      {doc(R"({"issuedAt":1})"), core::fail("No field 'expiresAt' in decoded JSON")},
      {doc(R"([1700003600])"), core::fail("No field 'expiresAt' in decoded JSON")},
      {KerberosAssessment{"eyJ", "s"}, core::fail("Invalid padding")},
  };
  for (const auto& [kerberos, expected] : cases) {
    EXPECT_EQ(parse_credentials_expiry(kerberos), expected) << kerberos.document;
  }
  auto not_json = parse_credentials_expiry(doc("{nope"));
  ASSERT_FALSE(not_json.has_value());
  EXPECT_NE(not_json.error().message().find("at line 1 column"), std::string::npos);
}

TEST(ServicePrincipal, RealmIsTheUpperCasedDomain) {
  using windows::service_principal_name;
  EXPECT_EQ(service_principal_name("Controller.Example.com", "corp.example.com"),
            "HTTP/Controller.Example.com@CORP.EXAMPLE.COM");
  EXPECT_EQ(service_principal_name("10.0.0.1", "MiXed.Local"), "HTTP/10.0.0.1@MIXED.LOCAL");
  EXPECT_EQ(service_principal_name("[::1]",
                                   "stra\xC3\x9F"
                                   "e.de"),
            "HTTP/[::1]@STRASSE.DE");
  EXPECT_EQ(windows::upper_case_realm("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
}

TEST(DomainGatherer, ReadsTheFirstRowOfTheComputerSystem) {
  auto wmi = std::make_shared<platform::InMemoryWmi>();
  const std::string query = "SELECT Domain FROM Win32_ComputerSystem ";
  platform::NoopComInitializer com;
  wmi->set_result(query, std::vector<platform::WmiRow>{{{"Domain", std::string("corp.example")}},
                                                       {{"Domain", std::string("other")}}});
  EXPECT_EQ(run(windows::DomainGatherer(wmi, com).get()),
            core::Result<std::string>("corp.example"));
  wmi->set_result(query, std::vector<platform::WmiRow>{});
  EXPECT_EQ(run(windows::DomainGatherer(wmi, com).get()),
            core::Result<std::string>(core::fail("No results returned")));
}

TEST(SecurityContextDouble, IsConsumedByCompletion) {
  auto context = std::make_unique<windows::MockSecurityContext>();
  const std::vector<std::uint8_t> token = {1, 2, 3};
  EXPECT_CALL(*context, complete_context(::testing::ElementsAre(1, 2, 3)))
      .WillOnce(::testing::Return(core::Result<void>()));
  // The double is destroyed, and its expectations verified, inside complete_context.
  EXPECT_TRUE(windows::complete_context(std::move(context), token).has_value());
}

class KerberosWithKdc : public ::testing::Test {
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
testing::ThrowawayKdc* KerberosWithKdc::kdc_ = nullptr;

TEST_F(KerberosWithKdc, PendingContextCompletesOnlyWithTheServicesAnswer) {
  auto started = windows::kerberos_client_context(kdc_->service_principal());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto accepted = testing::gss_accept_token(started->token);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_TRUE(
      windows::complete_context(std::move(started->context), accepted->reply_token).has_value());

  auto other = windows::kerberos_client_context(kdc_->service_principal());
  ASSERT_TRUE(other.has_value());
  const std::vector<std::uint8_t> garbage = {0x60, 0x01, 0x00};
  EXPECT_EQ(windows::complete_context(std::move(other->context), garbage),
            core::Result<void>(core::fail("unable to complete security context")));
}

TEST_F(KerberosWithKdc, StartFailureNamesTheSecurityPackage) {
  auto started = windows::kerberos_client_context("HTTP/nowhere.invalid@" + kdc_->realm());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(
      started.error().message().starts_with("Unable to initialize Kerberos authentication: "))
      << started.error().message();
}

}  // namespace
}  // namespace kestro::assessment::kerberos
