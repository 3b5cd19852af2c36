#include "kestro/assessment/kerberos/kerberos_assessment.hpp"

#include <cstdint>

#include "kestro/assessment/kerberos/base64.hpp"
#include "kestro/json/reader.hpp"

namespace kestro::assessment {

nlohmann::ordered_json json_value(const KerberosAssessment& kerberos) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["document"] = kerberos.document;
  out["signature"] = kerberos.signature;
  return out;
}

}  // namespace kestro::assessment

namespace kestro::assessment::kerberos {
namespace {

constexpr json::Field kFields[] = {{"document", json::Presence::kRequired},
                                   {"signature", json::Presence::kRequired}};
constexpr json::RecordSpec kKerberosAssessmentSpec{
    "struct KerberosAssessment", "struct KerberosAssessment with 2 elements", kFields};

}  // namespace

core::Result<KerberosAssessment> read_kerberos_assessment(std::string_view text) {
  auto read = [](json::Reader& reader) -> json::Result<KerberosAssessment> {
    KerberosAssessment out;
    auto record = reader.read_record(kKerberosAssessmentSpec, [&](std::size_t field) {
      auto value = reader.read_string();
      if (!value) {
        return json::Result<void>(core::unexpected(std::move(value).error()));
      }
      (field == 0 ? out.document : out.signature) = std::move(*value);
      return json::Result<void>();
    });
    if (!record) {
      return core::unexpected(std::move(record).error());
    }
    return out;
  };
  auto parsed = json::read_document(text, read);
  if (!parsed) {
    return core::fail(parsed.error().message());
  }
  return std::move(*parsed);
}

core::Result<std::int64_t> parse_credentials_expiry(const KerberosAssessment& kerberos) {
  KESTRO_ASSIGN_OR_RETURN(auto decoded, decode_base64_canonical(kerberos.document));
  auto content = json::parse_content(decoded);
  if (!content) {
    return core::fail(content.error().message());
  }
  // Of a repeated member the last one counts, as in a generic JSON object.
  const json::Content* expires_at = nullptr;
  if (const auto* members = content->object()) {
    for (const auto& member : *members) {
      if (member.key == "expiresAt") {
        expires_at = &member.value;
      }
    }
  }
  if (expires_at != nullptr) {
    if (const auto* value = std::get_if<std::uint64_t>(&expires_at->value)) {
      if (*value <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(*value);
      }
    } else if (const auto* negative = std::get_if<std::int64_t>(&expires_at->value)) {
      return *negative;
    }
  }
  return core::fail("No field 'expiresAt' in decoded JSON");
}

boost::asio::awaitable<core::Result<KerberosAssessment>> ready(
    core::Result<KerberosAssessment> value) {
  co_return value;
}

}  // namespace kestro::assessment::kerberos
