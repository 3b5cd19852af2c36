#include "kestro/assessment/azure.hpp"

#include "kestro/assessment/helper.hpp"
#include "kestro/core/log.hpp"
#include "kestro/net/url.hpp"

namespace kestro::assessment::azure {

namespace {

constexpr std::uint64_t kNonceLow = 1'000'000'000;
constexpr std::uint64_t kNonceSpan = 9'000'000'000;

core::Result<net::HttpRequest> metadata_request(const std::string& url) {
  net::HttpRequest request;
  request.method = "GET";
  KESTRO_ASSIGN_OR_RETURN(request.url, net::Url::parse(url));
  request.headers.set("metadata", "true");
  return request;
}

}  // namespace

std::string azure_nonce(core::RandomSource& random) {
  // Rejection sampling keeps the draw uniform: values at or above the largest multiple of the
  // span that fits in 64 bits are drawn again.
  constexpr std::uint64_t kLimit = UINT64_MAX - UINT64_MAX % kNonceSpan;
  std::uint64_t value = random.next_u64();
  while (value >= kLimit) value = random.next_u64();
  return std::to_string(kNonceLow + value % kNonceSpan);
}

std::string azure_nonce() { return azure_nonce(*core::system_random()); }

std::string azure_attested_document_url(std::string_view address, std::string_view nonce) {
  std::string path = "/metadata/attested/document?nonce={nonce_val}&api-version=2021-02-01";
  constexpr std::string_view kPlaceholder = "{nonce_val}";
  for (auto at = path.find(kPlaceholder); at != std::string::npos;
       at = path.find(kPlaceholder, at + nonce.size())) {
    path.replace(at, kPlaceholder.size(), nonce);
  }
  return "http://" + std::string(address) + path;
}

boost::asio::awaitable<bool> probe_azure_platform(std::string metadata_address) {
  auto request =
      metadata_request("http://" + metadata_address + "/metadata/instance?api-version=2021-02-01");
  if (!request) co_return false;
  auto text = co_await get_metadata_text(std::move(*request), kAzureMetadataTimeoutMs);
  co_return text.has_value();
}

AzureAssessmentGatherer::AzureAssessmentGatherer(std::string metadata_address,
                                                 std::shared_ptr<core::RandomSource> random)
    : metadata_address_(std::move(metadata_address)), random_(std::move(random)) {}

boost::asio::awaitable<core::Result<AzureAttestationMetadata>>
AzureAssessmentGatherer::fetch_azure_metadata() const {
  KESTRO_INFO("kestro_assessment::azure", "Getting Azure assessment.");
  std::string nonce = azure_nonce(*random_);
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto request, metadata_request(azure_attested_document_url(metadata_address_, nonce)));
  KESTRO_CO_ASSIGN_OR_RETURN(
      const std::string body,
      co_await get_metadata_text(std::move(request), kAzureMetadataTimeoutMs));
  KESTRO_CO_ASSIGN_OR_RETURN(auto response, read_azure_attested_metadata_response(body));
  co_return AzureAttestationMetadata{std::move(response), std::move(nonce)};
}

}  // namespace kestro::assessment::azure

namespace kestro::assessment {

boost::asio::awaitable<core::Result<AzureAttestationMetadata>> ready(
    core::Result<AzureAttestationMetadata> value) {
  co_return value;
}

}  // namespace kestro::assessment
