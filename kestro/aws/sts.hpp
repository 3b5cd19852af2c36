#pragma once

// The signed STS GetCallerIdentity request by which the agent attests the AWS role it runs
// under. The request is never sent from here: its signed headers travel in the assessment.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/aws/credentials.hpp"
#include "kestro/aws/sigv4.hpp"
#include "kestro/core/result.hpp"

namespace kestro::aws {

inline constexpr std::string_view kStsGetCallerIdentityBody =
    "Action=GetCallerIdentity&Version=2011-06-15";
// The domain that ends every regional AWS endpoint host name.
inline constexpr std::string_view kAwsPublicEndpointDomain = "amazonaws.com";

// "https://sts." + region + "." + `endpoint_domain` + "/"; fails with "Invalid signable request"
// (cause: why) when the region is empty or holds a character other than a letter, a digit, "-"
// or ".", since it becomes part of a host name.
core::Result<std::string> sts_regional_endpoint(
    std::string_view region, std::string_view endpoint_domain = kAwsPublicEndpointDomain);

// Signs POST `sts_regional_endpoint(region)` with the GetCallerIdentity body under Signature
// Version 4, service "sts", the standard settings and the given time, and returns exactly the
// headers the signature adds, sorted by name: "authorization", "x-amz-date" and, with a session
// token, "x-amz-security-token". A failure of the signer reads "Signing STS request failed".
core::Result<std::vector<Header>> sts_get_caller_identity_headers(
    const Credentials& credentials, std::string_view region,
    std::chrono::system_clock::time_point now,
    std::string_view endpoint_domain = kAwsPublicEndpointDomain);

}  // namespace kestro::aws
