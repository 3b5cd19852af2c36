// Feeds outside bytes to the readers of the cloud and token services' answers: the Azure attested
// document, the GitHub token response, Terraform Cloud tokens and their claims, the STS
// GetCallerIdentity answer, and the field extraction of the instance role's document.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestro/assessment/aws.hpp"
#include "kestro/assessment/records.hpp"
#include "kestro/assessment/trusted_oidc_tokens/github.hpp"
#include "kestro/assessment/trusted_oidc_tokens/terraform_cloud.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace assessment = kestro::assessment;
  namespace tokens = kestro::assessment::trusted_oidc_tokens;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)assessment::read_azure_attested_metadata_response(text);
  (void)tokens::github::github_actions_token_parse(text);
  (void)tokens::terraform_cloud::read_terraform_cloud_oidc_claims(text);
  (void)tokens::terraform_cloud::decode_terraform_cloud_token(text, 1'700'000'000);
  (void)assessment::aws::parse_get_caller_identity_account(text);
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) (void)assessment::aws::extract_json_field(parsed, "AccessKeyId");
  return 0;
}
