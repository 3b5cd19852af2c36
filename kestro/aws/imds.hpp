#pragma once

// The EC2 instance metadata service in its session-token form: every read is preceded by a
// request for a short-lived token that travels in a header of the read.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "kestro/aws/metadata.hpp"
#include "kestro/aws/secret.hpp"
#include "kestro/core/result.hpp"

namespace kestro::aws {

// The total time-out of every instance metadata and container credentials request.
inline constexpr std::chrono::milliseconds kMetadataTimeout{200};
// The lifetime asked for a session token, in seconds.
inline constexpr std::string_view kImdsTokenTtlSeconds = "120";

// PUT "http://" + host + "/latest/api/token" with "X-aws-ec2-metadata-token-ttl-seconds: 120".
// `host` is host[:port] without scheme or path; a text that does not form a URL fails with the
// URL parser's message before anything is sent. The token is the body byte for byte.
boost::asio::awaitable<core::Result<Secret>> fetch_imds_token(MetadataReading& reader,
                                                              std::string host);

// GET "http://" + host + path with "X-aws-ec2-metadata-token". A token that is not a valid header
// value fails with "failed to parse header value" before anything is sent.
boost::asio::awaitable<core::Result<std::string>> get_imds_metadata(MetadataReading& reader,
                                                                    std::string host,
                                                                    std::string path, Secret token);

}  // namespace kestro::aws
