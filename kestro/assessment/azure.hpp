#pragma once

// The Azure source (log target kestro_assessment::azure): the platform probe and the attested
// document that the instance metadata service issues over a fresh random nonce.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "kestro/assessment/records.hpp"
#include "kestro/core/random.hpp"
#include "kestro/core/result.hpp"

namespace kestro::assessment::azure {

// The published link-local address of the instance metadata service (host only).
inline constexpr std::string_view kDefaultMetadataAddress = "169.254.169.254";
// The total time-out of both Azure requests, in milliseconds.
inline constexpr std::uint64_t kAzureMetadataTimeoutMs = 50;

class AzureAssessmentGathering {
 public:
  virtual ~AzureAssessmentGathering() = default;
  // The attested document with the nonce it was issued over, or an error.
  virtual boost::asio::awaitable<core::Result<AzureAttestationMetadata>> fetch_azure_metadata()
      const = 0;
};

// The decimal text of an integer drawn uniformly from 1000000000 to 9999999999 by `random`.
std::string azure_nonce(core::RandomSource& random);
// The same from the system's CSPRNG.
std::string azure_nonce();

// "http://" + address + "/metadata/attested/document?nonce=" + nonce + "&api-version=2021-02-01".
std::string azure_attested_document_url(std::string_view address, std::string_view nonce);

// True when GET "/metadata/instance?api-version=2021-02-01" with "Metadata: true" succeeds within
// 50 ms; every failure is false.
boost::asio::awaitable<bool> probe_azure_platform(std::string metadata_address);

// The production source: one GET with "Metadata: true" and a new nonce per call. Failures are
// the URL parser's, get_metadata_text's or the JSON reader's error, unchanged and not logged.
class AzureAssessmentGatherer final : public AzureAssessmentGathering {
 public:
  explicit AzureAssessmentGatherer(
      std::string metadata_address = std::string(kDefaultMetadataAddress),
      std::shared_ptr<core::RandomSource> random = core::system_random());

  const std::string& metadata_address() const { return metadata_address_; }

  boost::asio::awaitable<core::Result<AzureAttestationMetadata>> fetch_azure_metadata()
      const override;

 private:
  std::string metadata_address_;
  std::shared_ptr<core::RandomSource> random_;
};

}  // namespace kestro::assessment::azure

namespace kestro::assessment {

// A completed result, for doubles that answer at once.
boost::asio::awaitable<core::Result<AzureAttestationMetadata>> ready(
    core::Result<AzureAttestationMetadata> value);

}  // namespace kestro::assessment
