#include "kestro/aws/credential_documents.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "kestro/json/reader.hpp"

namespace kestro::aws {

namespace {

constexpr std::array<json::Field, 5> kEcsFields = {{
    {"RoleArn", json::Presence::kRequired},
    {"AccessKeyId", json::Presence::kRequired},
    {"SecretAccessKey", json::Presence::kRequired},
    {"Token", json::Presence::kOptional},
    {"Expiration", json::Presence::kRequired},
}};

constexpr json::RecordSpec kEcsSpec = {
    "struct EcsContainerCredentials", "struct EcsContainerCredentials with 5 elements", kEcsFields};

json::Result<EcsContainerCredentials> read_ecs(json::Reader& reader) {
  EcsContainerCredentials out;
  auto read = reader.read_record(kEcsSpec, [&](std::size_t field) -> json::Result<void> {
    switch (field) {
      case 0: {
        KESTRO_ASSIGN_OR_RETURN(out.role_arn, reader.read_string());
        return {};
      }
      case 1: {
        KESTRO_ASSIGN_OR_RETURN(out.access_key_id, reader.read_string());
        return {};
      }
      case 2: {
        KESTRO_ASSIGN_OR_RETURN(auto secret, reader.read_string());
        out.secret_access_key = Secret(std::move(secret));
        return {};
      }
      case 3: {
        KESTRO_ASSIGN_OR_RETURN(const bool null, reader.read_null_if_next());
        if (null) {
          return {};
        }
        KESTRO_ASSIGN_OR_RETURN(auto token, reader.read_string());
        out.token = Secret(std::move(token));
        return {};
      }
      default: {
        KESTRO_ASSIGN_OR_RETURN(out.expiration, reader.read_string());
        return {};
      }
    }
  });
  if (!read) {
    return core::unexpected(std::move(read).error());
  }
  return out;
}

}  // namespace

const std::string& imds_region_path() {
  static const std::string path =
      "/" + std::string(kImdsApiVersion) + "/meta-data/placement/region";
  return path;
}

const std::string& imds_role_path() {
  static const std::string path =
      "/" + std::string(kImdsApiVersion) + "/meta-data/iam/security-credentials";
  return path;
}

std::ostream& operator<<(std::ostream& out, const EcsContainerCredentials& value) {
  return out << "EcsContainerCredentials { role_arn: \"" << value.role_arn
             << "\", access_key_id: \"" << value.access_key_id
             << "\", secret_access_key: " << value.secret_access_key
             << ", token: " << (value.token ? kRedacted : std::string_view("None"))
             << ", expiration: \"" << value.expiration << "\" }";
}

core::Result<EcsContainerCredentials> read_ecs_container_credentials(std::string_view text) {
  auto result = json::read_document(text, read_ecs);
  if (!result) {
    return core::unexpected(result.error().to_core());
  }
  return std::move(*result);
}

Credentials to_credentials(EcsContainerCredentials&& ecs) {
  Credentials credentials;
  credentials.access_key_id = std::move(ecs.access_key_id);
  credentials.secret_access_key = std::move(ecs.secret_access_key);
  credentials.session_token = std::move(ecs.token);
  credentials.provider_name = std::string(kProviderName);
  return credentials;
}

core::Result<Credentials> read_instance_role_credentials(std::string_view text) {
  auto content = json::parse_content(text);
  if (!content) {
    return core::unexpected(content.error().to_core());
  }
  const nlohmann::json document = json::json_value_from_buffered(*content);
  const auto field = [&](const char* name) -> core::Result<std::string> {
    if (!document.is_object()) {
      return core::fail("Unable to extract field from JSON.");
    }
    const auto it = document.find(name);
    if (it == document.end() || !it->is_string()) {
      return core::fail("Unable to extract field from JSON.");
    }
    return it->get<std::string>();
  };
  Credentials credentials;
  KESTRO_ASSIGN_OR_RETURN(credentials.access_key_id, field("AccessKeyId"));
  KESTRO_ASSIGN_OR_RETURN(auto secret, field("SecretAccessKey"));
  credentials.secret_access_key = Secret(std::move(secret));
  KESTRO_ASSIGN_OR_RETURN(auto token, field("Token"));
  credentials.session_token = Secret(std::move(token));
  credentials.provider_name = std::string(kProviderName);
  return credentials;
}

core::Result<std::string> ecs_container_credentials_url(std::string_view address,
                                                        const std::optional<std::string>& relative,
                                                        const std::optional<std::string>& full) {
  if (relative) {
    return "http://" + std::string(address) + *relative;
  }
  if (full) {
    return *full;
  }
  return core::fail(
      "Neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is "
      "set");
}

core::Result<std::string> ecs_region(const std::optional<std::string>& aws_region,
                                     const std::optional<std::string>& aws_default_region) {
  if (aws_region) {
    return *aws_region;
  }
  if (aws_default_region) {
    return *aws_default_region;
  }
  return core::fail("No AWS region found in environment");
}

}  // namespace kestro::aws
