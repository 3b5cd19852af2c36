#pragma once

// AWS request signing: Signature Version 4 ("AWS4-HMAC-SHA256") and Version 4a
// ("AWS4-ECDSA-P256-SHA256"). The signer takes a request's method, target, headers and body and
// returns the headers (or query parameters) to set on it; it never changes the request itself.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/aws/credentials.hpp"
#include "kestro/aws/secret.hpp"
#include "kestro/core/result.hpp"

namespace kestro::aws {

enum class SignatureVersion { V4, V4a };

// "AWS4-HMAC-SHA256" or "AWS4-ECDSA-P256-SHA256".
std::string_view algorithm_name(SignatureVersion version);

// Where the signature goes: headers ("authorization" and friends) or query parameters (a
// pre-signed URL).
enum class SignatureLocation { Headers, QueryParams };
// Double: the path is percent-encoded once more on top of the encoding it carries (every service
// but S3). Single: the path is signed as it stands.
enum class PercentEncodingMode { Double, Single };
enum class UriPathNormalization { Enabled, Disabled };
// Whether the signer adds (and signs) "x-amz-content-sha256" with the payload hash, when the
// request does not carry one of its own.
enum class PayloadChecksumKind { NoHeader, XAmzSha256 };
// Include: the session token is signed. Exclude: it is added after signing, unsigned.
enum class SessionTokenMode { Include, Exclude };

// The standard signer's settings; the defaults are those every caller gets unless it says
// otherwise.
struct SigningSettings {
  PercentEncodingMode percent_encoding_mode = PercentEncodingMode::Double;
  PayloadChecksumKind payload_checksum_kind = PayloadChecksumKind::NoHeader;
  SignatureLocation signature_location = SignatureLocation::Headers;
  // "X-Amz-Expires" of a query-parameter signature; none leaves it out.
  std::optional<std::chrono::seconds> expires_in;
  // Lower-case names of request headers that are never signed: those the AWS SDKs leave out, as a
  // service that checks the signature leaves them out of its own reckoning too.
  std::vector<std::string> excluded_headers = {"authorization", "user-agent", "x-amzn-trace-id",
                                               "transfer-encoding", "expect"};
  UriPathNormalization uri_path_normalization = UriPathNormalization::Enabled;
  SessionTokenMode session_token_mode = SessionTokenMode::Include;
};

// The settings the AWS SDKs sign a service's requests with: for "s3" the path is signed as the
// request carries it (encoded once, not normalised) and "x-amz-content-sha256" is added when the
// request lacks it; every other service gets the defaults.
SigningSettings signing_settings_for_service(std::string_view service_name);

struct SigningParams {
  SignatureVersion version = SignatureVersion::V4;
  Credentials credentials;
  // Version 4: the signing region. Version 4a: the region set ("us-east-1", "us-east-1,us-west-2",
  // "*"), sent as "x-amz-region-set".
  std::string region;
  std::string service_name;
  std::chrono::system_clock::time_point time;
  SigningSettings settings;
};

std::ostream& operator<<(std::ostream& out, const SigningParams& params);

// One header. Its debug form redacts the value of credential-bearing headers.
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// True for the headers whose values carry credentials or signatures ("authorization",
// "x-amz-security-token"), compared without regard to case.
bool is_sensitive_header(std::string_view name);
std::ostream& operator<<(std::ostream& out, const Header& header);

// One query parameter of a query-parameter signature, its value not yet encoded. Its debug form
// redacts the signature and the session token.
struct QueryParam {
  std::string name;
  std::string value;
  friend bool operator==(const QueryParam&, const QueryParam&) = default;
};

std::ostream& operator<<(std::ostream& out, const QueryParam& param);

// What the signer reads of a request. `target` is the request target as the request carries it:
// a path with an optional query ("/a/b?x=1") or an absolute URI. Without a "host" header the host
// (and a port other than the scheme's default) comes from an absolute target.
struct SignableRequest {
  std::string_view method;
  std::string_view target;
  std::vector<Header> headers;
  std::string_view body;
  // The SHA-256 of the payload in lower-case hex, when the caller hashed it already (a body too
  // large to hold, hashed while it was read): then `body` is not read. A payload hash the request
  // states in "x-amz-content-sha256" comes first.
  std::optional<std::string> payload_sha256 = std::nullopt;
};

// The headers to set on the request (replacing any of the same name) or the query parameters to
// append to its target.
struct SigningInstructions {
  std::vector<Header> headers;
  std::vector<QueryParam> params;
};

std::ostream& operator<<(std::ostream& out, const SigningInstructions& instructions);

struct SigningOutput {
  SigningInstructions instructions;
  // The intermediate forms, for diagnosis. The canonical request can hold the session token.
  Secret canonical_request;
  std::string string_to_sign;
  // Lower-case hex: the HMAC (version 4) or the DER-encoded ECDSA signature (version 4a).
  Secret signature;
};

std::ostream& operator<<(std::ostream& out, const SigningOutput& output);

// Signs a request. The canonical request's payload line is the value of the request's own
// "x-amz-content-sha256" when it has one ("UNSIGNED-PAYLOAD", "STREAMING-…" or a hash; the body is
// then not read, and the header is kept rather than added), else the SHA-256 of the body. Fails on
// a target that cannot be split, a header name that is not a token, a header value, access key
// ID, session token, region or service name holding a control character (tab excepted in header
// values), more than one "x-amz-content-sha256", a request without a host, a payload hash that is
// not 64 lower-case hex digits, and a failure of the cryptography.
core::Result<SigningOutput> sign_request(const SignableRequest& request,
                                         const SigningParams& params);

// `target` with the parameters appended to its query, each value percent-encoded.
std::string append_query_params(std::string_view target, const std::vector<QueryParam>& params);

}  // namespace kestro::aws
