#include "kestro/assessment/records.hpp"

#include <vector>

#include "kestro/core/encoding.hpp"
#include "kestro/json/reader.hpp"

extern char** environ;

namespace kestro::assessment {

nlohmann::ordered_json json_value(const StringMap& map) {
  // std::map already iterates in byte order of the keys.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

nlohmann::ordered_json json_value(const AwsEcsMetadata& ecs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["containerMetadata"] = ecs.container_metadata;
  out["taskMetadata"] = ecs.task_metadata;
  return out;
}

nlohmann::ordered_json json_value(const AwsLambdaInfo& lambda) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["arn"] = lambda.arn;
  return out;
}

nlohmann::ordered_json json_value(const StsGetCallerIdentityRequestParameters& sts) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["headers"] = json_value(sts.headers);
  out["region"] = sts.region;
  return out;
}

nlohmann::ordered_json json_value(const AwsAssessment& aws) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (aws.ec2) {
    out["instanceIdentityDocument"] = aws.ec2->instance_identity_document;
    out["instanceIdentityDocumentSignature"] = aws.ec2->instance_identity_document_signature;
  }
  if (aws.ecs) out["ecs"] = json_value(*aws.ecs);
  if (aws.lambda) out["lambda"] = json_value(*aws.lambda);
  if (aws.sts_get_caller_identity) {
    out["stsGetCallerIdentity"] = json_value(*aws.sts_get_caller_identity);
  }
  return out;
}

nlohmann::ordered_json json_value(const AzureAttestationMetadata& metadata) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["encoding"] = metadata.attested_metadata.encoding;
  out["signature"] = metadata.attested_metadata.signature;
  out["nonce"] = metadata.nonce;
  return out;
}

nlohmann::ordered_json json_value(const AzureAttestedDocument& azure) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["attested_document"] = json_value(azure.attested_document);
  return out;
}

nlohmann::ordered_json json_value(const OsAssessments& os) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["environment"] = json_value(os.environment);
  return out;
}

nlohmann::ordered_json json_value(const KestroCuspAssessment& cusp) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kerberos"] = cusp.kerberos ? json_value(*cusp.kerberos) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json json_value(const OidcTokenWorkloadAssessment& token) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["identityToken"] = token.identity_token;
  return out;
}

nlohmann::ordered_json json_value(const nlohmann::json& free_value) {
  // nlohmann::json keeps object members in a std::map: walking them gives byte order.
  switch (free_value.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (const auto& [key, value] : free_value.items()) out[key] = json_value(value);
      return out;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& value : free_value) out.push_back(json_value(value));
      return out;
    }
    case nlohmann::json::value_t::string:
      return free_value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return free_value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return free_value.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return free_value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float:
      return free_value.get<double>();
    default:
      return nullptr;
  }
}

namespace {

StringMap listed_variables(const core::EnvironmentSource& environment) {
  StringMap out;
  for (const std::string_view name : ENVIRONMENT_VARIABLES) {
    auto value = environment.get(name);
    if (value && core::is_valid_utf8(*value)) out.emplace(std::string(name), std::move(*value));
  }
  return out;
}

// The listed variables of the live process environment, read again only when its list of entries
// changed. setenv, unsetenv and putenv each put another entry string in the list or take one out,
// and an entry string is never changed in place by them, so the same list of strings means the same
// environment. A one-pass comparison of pointers costs far less than the lookups it saves, which
// every request makes. Kept per thread: a shared copy would make every request take a lock.
struct ProcessEnvironmentRead {
  std::vector<const char*> entries;
  StringMap listed;
  // Moves on with every new reading.
  std::uint64_t generation = 0;
};

const ProcessEnvironmentRead& process_environment_read() {
  thread_local ProcessEnvironmentRead kept;
  // The list read holds no null, so the walk stops at the first difference or at the list's end,
  // and never reads past the terminator of a shorter one.
  const char* const* const list = environ;
  const std::size_t known = kept.entries.size();
  std::size_t same = 0;
  if (list != nullptr) {
    while (same < known && list[same] == kept.entries[same]) ++same;
    if (same == known && list[same] == nullptr) return kept;
  } else if (known == 0) {
    return kept;
  }
  std::vector<const char*> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.push_back(*entry);
  }
  kept.listed = listed_variables(core::process_environment());
  kept.entries = std::move(entries);
  ++kept.generation;
  return kept;
}

}  // namespace

std::uint64_t process_environment_generation() { return process_environment_read().generation; }

StringMap environment_assessment(const core::EnvironmentSource& environment,
                                 std::optional<std::string> resource_set_id) {
  StringMap out = &environment == &core::process_environment() ? process_environment_read().listed
                                                               : listed_variables(environment);
  if (resource_set_id) out["KESTRO_RESOURCE_SET_ID"] = std::move(*resource_set_id);
  return out;
}

namespace {

constexpr json::Field kAzureFields[] = {{"encoding", json::Presence::kRequired},
                                        {"signature", json::Presence::kRequired}};
constexpr json::RecordSpec kAzureSpec{"struct AzureAttestedMetadataResponse",
                                      "struct AzureAttestedMetadataResponse with 2 elements",
                                      kAzureFields};

}  // namespace

core::Result<AzureAttestedMetadataResponse> read_azure_attested_metadata_response(
    std::string_view text) {
  auto read = [](json::Reader& reader) -> json::Result<AzureAttestedMetadataResponse> {
    // Only the object form: the endpoint answers with an object.
    if (reader.peek() != json::Kind::kObject) {
      return core::unexpected(reader.invalid_type_here(kAzureSpec.expected));
    }
    AzureAttestedMetadataResponse out;
    auto record = reader.read_record(kAzureSpec, [&](std::size_t field) {
      auto value = reader.read_string();
      if (!value) return json::Result<void>(core::unexpected(std::move(value).error()));
      (field == 0 ? out.encoding : out.signature) = std::move(*value);
      return json::Result<void>();
    });
    if (!record) return core::unexpected(std::move(record).error());
    return out;
  };
  auto parsed = json::read_document(text, read);
  if (!parsed) return core::fail(parsed.error().message());
  return std::move(*parsed);
}

}  // namespace kestro::assessment
