#include "kestro/proxy/cache/directive_cache.hpp"

#include <openssl/evp.h>

#include <array>

#include "kestro/core/log.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy::cache {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::cache::directive_cache";

std::string upper_hex_sha256(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(std::size_t{size} * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace

DirectiveCacheHandle make_directive_cache_handle(std::unique_ptr<DirectiveCaching> cache) {
  return std::make_shared<LockedDirectiveCache>(std::move(cache));
}

DirectiveCacheHandle new_directive_cache(bool disabled) {
  if (disabled) return make_directive_cache_handle(std::make_unique<DisabledDirectiveCache>());
  static const DirectiveCacheHandle shared =
      make_directive_cache_handle(std::make_unique<DirectiveCache>());
  return shared;
}

DirectiveCacheHandle directive_cache_from_config() {
  return new_directive_cache(types::current_agent_proxy_args()->disable_directive_cache);
}

std::string directive_cache_key(const directive::DirectiveRequest& request,
                                const assessment::Assessments& assessments) {
  const std::string request_json =
      directive::directive_request_to_json(directive::directive_cache_request(request));
  const std::string agent_json = assessments.agent_assessment_json();
  const std::string workload_json = assessments.workload_assessment_json();

  std::string joined;
  joined.reserve(request_json.size() + agent_json.size() + workload_json.size() + 2);
  joined.append(request_json).append(":").append(agent_json).append(":").append(workload_json);
  std::string key = upper_hex_sha256(joined);

  // The joined documents carry identity tokens and signed requests: the line names the
  // assessments only in their redacted form.
  KESTRO_DEBUG(kTarget, "Hashed {}:{} using SHA256 => {}", request_json,
               assessment::redacted_log_form(assessments), key);
  return key;
}

}  // namespace kestro::proxy::cache
