#pragma once

// The Kerberos attested document (module kerberos): the record the Agent Controller returns to a
// host that authenticates with its Kerberos identity, how it is read and written, and the expiry
// written inside the document.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kestro/core/result.hpp"

namespace kestro::assessment {

// {"document", "signature"}: the document is base64 of a JSON object with at least "expiresAt";
// the signature is opaque here. Both are passed on exactly as received.
struct KerberosAssessment {
  std::string document;
  std::string signature;

  friend bool operator==(const KerberosAssessment&, const KerberosAssessment&) = default;
};

nlohmann::ordered_json json_value(const KerberosAssessment& kerberos);

}  // namespace kestro::assessment

namespace kestro::assessment::kerberos {

class KerberosAssessmentGathering {
 public:
  virtual ~KerberosAssessmentGathering() = default;
  // A fresh attested document from the Agent Controller, or an error.
  virtual boost::asio::awaitable<core::Result<KerberosAssessment>> get() const = 0;
};

// Reads the controller's answer: an object with the string members "document" and "signature"
// (others skipped; missing, repeated or mistyped ones fail) or an array of the two strings. The
// error is the JSON reader's text with its position.
core::Result<KerberosAssessment> read_kerberos_assessment(std::string_view text);

// The document's expiry in seconds since the Unix epoch: base64 (canonical), then JSON, then the
// top-level integer "expiresAt". Fails with the decoder's or the JSON reader's error, or "No field
// 'expiresAt' in decoded JSON" when the member is missing, not an integer or out of range.
core::Result<std::int64_t> parse_credentials_expiry(const KerberosAssessment& kerberos);

// An already completed result, for doubles that answer at once.
boost::asio::awaitable<core::Result<KerberosAssessment>> ready(
    core::Result<KerberosAssessment> value);

}  // namespace kestro::assessment::kerberos
