// Feeds outside bytes to the request signer as a request target, a header (also as the payload
// hash the request states) and a body: whatever arrives, signing either succeeds or fails cleanly.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestro/aws/canonical.hpp"
#include "kestro/aws/sigv4.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::aws;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Target, header value and body are separated by newlines; missing parts are empty.
  const auto first = input.find('\n');
  const std::string_view target = input.substr(0, first);
  std::string_view rest =
      first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  const auto second = rest.find('\n');
  const std::string_view header_value = rest.substr(0, second);
  const std::string_view body =
      second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

  (void)normalize_uri_path(target);
  (void)canonical_query_params(target);
  for (const auto version : {SignatureVersion::V4, SignatureVersion::V4a}) {
    for (const auto location : {SignatureLocation::Headers, SignatureLocation::QueryParams}) {
      SigningParams params;
      params.version = version;
      params.credentials.access_key_id = "AKIDEXAMPLE";
      params.credentials.secret_access_key = Secret("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
      params.region = "us-east-1";
      params.service_name = "service";
      params.settings.signature_location = location;
      SignableRequest request{
          .method = "GET",
          .target = target,
          .headers = {{"host", "example.com"}, {"x-fuzz", std::string(header_value)}},
          .body = body};
      auto output = sign_request(request, params);
      if (output && location == SignatureLocation::QueryParams) {
        (void)append_query_params(target, output->instructions.params);
      }
    }
  }
  // The header value as the payload hash the request states, under S3's settings and the
  // defaults.
  for (const std::string_view service : {"service", "s3"}) {
    SigningParams params;
    params.credentials.access_key_id = "AKIDEXAMPLE";
    params.credentials.secret_access_key = Secret("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    params.region = "us-east-1";
    params.service_name = std::string(service);
    params.settings = signing_settings_for_service(service);
    SignableRequest request{
        .method = "PUT",
        .target = target,
        .headers = {{"host", "example.com"}, {"x-amz-content-sha256", std::string(header_value)}},
        .body = body};
    (void)sign_request(request, params);
  }
  return 0;
}
