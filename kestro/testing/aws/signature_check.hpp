#pragma once

// Independent checks of AWS request signatures for tests: a version 4 authorization recomputed by
// botocore in a python3 process (when the Debian package python3-botocore is there), and a version
// 4a ECDSA signature verified with OpenSSL against the string to sign rebuilt from the request as
// it was received.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::testing::aws {

// "ALG Credential=…, SignedHeaders=…, Signature=…", split.
struct Authorization {
  std::string algorithm;
  std::string credential;
  std::vector<std::string> signed_headers;
  std::string signature;
};

Authorization parse_authorization(std::string_view text);

// Bytes from lower- or upper-case hex.
std::string unhex(std::string_view hex);

// Whether `signature_hex` is a DER ECDSA P-256/SHA-256 signature of `message` under the public
// key `point` (uncompressed form).
bool ecdsa_verify(const std::array<std::uint8_t, 65>& point, std::string_view message,
                  std::string_view signature_hex);

// A request as received, for rebuilding its version 4a string to sign. The path and the query's
// names and values must be plain (nothing to percent-encode, no dot segments), and header values
// without inner runs of white space: what these tests send.
struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string query;  // "b=2&a=1", without "?"
  // Each signed header's value, by lower-case name, as received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_sha256_hex;
};

// "AWS4-ECDSA-P256-SHA256\n<amz date>\n<date>/<service>/aws4_request\n<hash of the canonical
// request>", the canonical request covering `signed_headers` in that order.
std::string v4a_string_to_sign(const ReceivedRequest& request,
                               const std::vector<std::string>& signed_headers,
                               std::string_view amz_date, std::string_view service);

// A python3 that can import botocore's signer; none when there is no such interpreter.
std::optional<std::string> botocore_python();

// What botocore signs: the request, the keys and the signing time ("YYYYMMDDTHHMMSSZ").
struct BotocoreInput {
  std::string method;
  std::string url;  // absolute: scheme, host, path and query
  std::vector<std::pair<std::string, std::string>> headers;
  // The body is read from this file, so that large bodies need no copy on a command line.
  std::string body_file;
  std::string amz_date;
  std::string access_key;
  std::string secret_key;
  std::string session_token;
  std::string service;
  std::string region;
};

// The "authorization" value botocore's SigV4Auth gives the input, or what the process printed
// when it failed.
std::string botocore_authorization(const std::string& python, const BotocoreInput& input);

// What botocore's S3 signer (S3SigV4Auth) makes of the input, as the AWS SDKs sign for S3. The
// payload line is what the input's "x-amz-content-sha256" states: "UNSIGNED-PAYLOAD" and
// "STREAMING-UNSIGNED-PAYLOAD-TRAILER" are what botocore itself sends over HTTPS, and are set up
// that way; a hash must be the body's. Without the header botocore signs, and adds, the body's.
struct BotocoreS3Signing {
  std::string authorization;
  // The "x-amz-content-sha256" botocore signed and sent.
  std::string content_sha256;
  std::string canonical_request;
  // What the process printed when it failed; empty when it did not.
  std::string failure;
};

BotocoreS3Signing botocore_s3_signing(const std::string& python, const BotocoreInput& input);
// The same for many inputs, in one process.
std::vector<BotocoreS3Signing> botocore_s3_signings(const std::string& python,
                                                    const std::vector<BotocoreInput>& inputs);

}  // namespace kestro::testing::aws
