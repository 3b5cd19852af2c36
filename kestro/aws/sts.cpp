#include "kestro/aws/sts.hpp"

#include <algorithm>
#include <cctype>

namespace kestro::aws {

core::Result<std::string> sts_regional_endpoint(std::string_view region,
                                                std::string_view endpoint_domain) {
  const bool valid = !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
  if (!valid) {
    return core::unexpected(
        core::Error("the region cannot stand in a host name").context("Invalid signable request"));
  }
  return "https://sts." + std::string(region) + "." + std::string(endpoint_domain) + "/";
}

core::Result<std::vector<Header>> sts_get_caller_identity_headers(
    const Credentials& credentials, std::string_view region,
    std::chrono::system_clock::time_point now, std::string_view endpoint_domain) {
  KESTRO_ASSIGN_OR_RETURN(const std::string url, sts_regional_endpoint(region, endpoint_domain));
  SigningParams params;
  params.version = SignatureVersion::V4;
  params.credentials = credentials;
  params.region = std::string(region);
  params.service_name = "sts";
  params.time = now;
  SignableRequest request{
      .method = "POST", .target = url, .headers = {}, .body = kStsGetCallerIdentityBody};
  auto signed_request = sign_request(request, params);
  if (!signed_request) {
    return core::unexpected(signed_request.error().context("Signing STS request failed"));
  }
  std::vector<Header> headers = std::move(signed_request->instructions.headers);
  std::sort(headers.begin(), headers.end(),
            [](const Header& a, const Header& b) { return a.name < b.name; });
  return headers;
}

}  // namespace kestro::aws
