#include "kestro/assessment/azure.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "kestro/net/form.hpp"
#include "kestro/testing/assessment/azure_mocks.hpp"
#include "kestro/testing/assessment/host/host_mocks.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::assessment::azure {
namespace {

using testing::ScriptedReply;

using testing::run;

std::string address_of(const testing::TestHttpServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

// Hands out the queued 64-bit values, least significant byte first.
class QueuedRandom final : public core::RandomSource {
 public:
  explicit QueuedRandom(std::deque<std::uint64_t> values) : values_(std::move(values)) {}
  void fill(std::span<std::uint8_t> out) override {
    const std::uint64_t value = values_.front();
    values_.pop_front();
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>(value >> (8 * (i % 8)));
  }

 private:
  std::deque<std::uint64_t> values_;
};

TEST(AzureNonce, TenDigitsDrawnUniformly) {
  constexpr std::uint64_t kSpan = 9'000'000'000;
  constexpr std::uint64_t kLimit = UINT64_MAX - UINT64_MAX % kSpan;
  struct Case {
    std::deque<std::uint64_t> draws;
    std::string nonce;
  };
  const Case cases[] = {
      {{0}, "1000000000"},
      {{kSpan - 1}, "9999999999"},
      {{kSpan}, "1000000000"},
      // Values in the incomplete last span are drawn again.
      {{kLimit, UINT64_MAX, 5}, "1000000005"},
      {{kLimit - 1}, "9999999999"},
  };
  for (const auto& c : cases) {
    QueuedRandom random(c.draws);
    EXPECT_EQ(azure_nonce(random), c.nonce);
  }
  for (int i = 0; i < 200; ++i) {
    const std::string nonce = azure_nonce();
    ASSERT_EQ(nonce.size(), 10u);
    EXPECT_NE(nonce[0], '0');
  }
  EXPECT_EQ(azure_attested_document_url("169.254.169.254", "1234567890"),
            "http://169.254.169.254/metadata/attested/document?nonce=1234567890&api-version=2021-"
            "02-01");
}

TEST(AzureAttestedDocument, FetchSendsTheNonceItReturns) {
  testing::TestHttpServer server;
  testing::LogCapture logs;
  server.on("/metadata/attested/document",
            ScriptedReply::text(201, R"({"encoding":"pkcs7","signature":"MII","other":1})",
                                "application/json"));
  AzureAssessmentGatherer gatherer(address_of(server));
  auto first = run(gatherer.fetch_azure_metadata());
  auto second = run(gatherer.fetch_azure_metadata());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->attested_metadata, (AzureAttestedMetadataResponse{"pkcs7", "MII"}));
  EXPECT_NE(first->nonce, second->nonce);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/metadata/attested/document?nonce=" + first->nonce + "&api-version=2021-02-01");
  EXPECT_EQ(requests[1].target,
            "/metadata/attested/document?nonce=" + second->nonce + "&api-version=2021-02-01");
  EXPECT_EQ(requests[0].headers.get("metadata"), "true");
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "kestro_assessment::azure",
                            "Getting Azure assessment."));
}

TEST(AzureAttestedDocument, Failures) {
  testing::TestHttpServer server;
  QueuedRandom random_values({42, 43, 44, 45});
  auto random = std::shared_ptr<core::RandomSource>(&random_values, [](auto*) {});
  AzureAssessmentGatherer gatherer(address_of(server), random);

  server.enqueue(ScriptedReply::text(500, "oops"));
  EXPECT_EQ(run(gatherer.fetch_azure_metadata()).error().message(),
            "Non-success status code (500) while accessing metadata URL: http://" +
                address_of(server) +
                "/metadata/attested/document?nonce=1000000042&api-version=2021-02-01");

  server.enqueue(ScriptedReply::text(200, R"({"encoding":"a"})"));
  EXPECT_EQ(run(gatherer.fetch_azure_metadata()).error().message(),
            "missing field `signature` at line 1 column 16");

  ScriptedReply slow = ScriptedReply::text(200, R"({"encoding":"a","signature":"b"})");
  slow.delay_before_head = std::chrono::milliseconds(400);
  server.enqueue(slow);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(gatherer.fetch_azure_metadata()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));

  EXPECT_FALSE(run(AzureAssessmentGatherer("bad host:x", random).fetch_azure_metadata()));
}

TEST(AzurePlatformProbe, TrueForAnySuccessStatus) {
  testing::TestHttpServer server;
  struct Case {
    std::uint16_t status;
    bool azure;
  };
  for (const auto& c :
       {Case{200, true}, Case{204, true}, Case{299, true}, Case{404, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    server.enqueue(ScriptedReply::text(c.status, ""));
    EXPECT_EQ(run(probe_azure_platform(address_of(server))), c.azure);
  }
  const auto request = server.requests().front();
  EXPECT_EQ(request.target, "/metadata/instance?api-version=2021-02-01");
  EXPECT_EQ(request.headers.get("metadata"), "true");

  ScriptedReply slow = ScriptedReply::text(200, "{}");
  slow.delay_before_head = std::chrono::milliseconds(400);
  server.enqueue(slow);
  EXPECT_FALSE(run(probe_azure_platform(address_of(server))));
  EXPECT_FALSE(run(probe_azure_platform("127.0.0.1:1")));
}

TEST(AzureDoubles, AnswerAsProgrammed) {
  MockAzureAssessmentGathering mock;
  EXPECT_CALL(mock, fetch_azure_metadata())
      .WillOnce(host::ReturnReady(core::Result<AzureAttestationMetadata>(
          AzureAttestationMetadata{{"e", "s"}, "1000000000"})));
  EXPECT_EQ(run(mock.fetch_azure_metadata()).value().nonce, "1000000000");
}

}  // namespace
}  // namespace kestro::assessment::azure
