#include "kestro/proxy/cache/directive_cache.hpp"

#include <openssl/evp.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kestro/core/log.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/types/config_effective.hpp"

namespace kestro::proxy::cache {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::cache::directive_cache";

// Fetched once: the implicit fetch behind EVP_sha256() looks the algorithm up again, under the
// library's locks, on every digest.
const EVP_MD* sha256() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

// The SHA-256 of the parts one after another, as 64 upper-case hexadecimal digits.
std::string upper_hex_sha256(std::initializer_list<std::string_view> parts) {
  using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  thread_local const Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (!context || EVP_DigestInit_ex(context.get(), sha256(), nullptr) != 1) {
    core::fatal("SHA-256 is not available");
  }
  for (const std::string_view part : parts) {
    EVP_DigestUpdate(context.get(), part.data(), part.size());
  }
  EVP_DigestFinal_ex(context.get(), digest.data(), &size);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(std::size_t{size} * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0F]);
  }
  return hex;
}

// Keys already computed, by request text and the assessment texts they were computed with (the
// texts by identity: equal records share one texts object). Successive requests of a warm client
// repeat both, so their key is found here instead of hashed again. A few slots, chosen by the
// request text: clients that share a slot only take turns in it.
class KeyMemo {
 public:
  using Texts = std::shared_ptr<const assessment::AssessmentTexts>;

  std::optional<std::string> find(const std::string& request_json, const Texts& texts) {
    const Slot& slot = slots_[slot_index(request_json)];
    std::lock_guard lock(mutex_);
    if (slot.texts != texts || slot.request_json != request_json) return std::nullopt;
    return slot.key;
  }

  void remember(const std::string& request_json, Texts texts, const std::string& key) {
    Slot& slot = slots_[slot_index(request_json)];
    std::lock_guard lock(mutex_);
    slot.texts = std::move(texts);
    slot.request_json = request_json;
    slot.key = key;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    Texts texts;
    std::string request_json;
    std::string key;
  };

  static std::size_t slot_index(const std::string& request_json) {
    return std::hash<std::string>{}(request_json) % kSlots;
  }

  std::mutex mutex_;
  std::array<Slot, kSlots> slots_;
};

KeyMemo& key_memo() {
  static KeyMemo memo;
  return memo;
}

}  // namespace

DirectiveCacheHandle make_directive_cache_handle(std::unique_ptr<DirectiveCaching> cache) {
  return std::make_shared<LockedDirectiveCache>(std::move(cache));
}

void spawn_directive_cache_purge(const DirectiveCacheHandle& cache,
                                 const boost::asio::any_io_executor& executor,
                                 std::shared_ptr<core::Clock> clock,
                                 std::chrono::nanoseconds period) {
  types::spawn_purge_task(executor, std::move(clock), period,
                          std::shared_ptr<core::AsyncRwLock>(cache, &cache->lock),
                          [cache] { cache->cache->purge_expired(); });
}

DirectiveCacheHandle new_directive_cache(bool disabled) {
  if (disabled) return make_directive_cache_handle(std::make_unique<DisabledDirectiveCache>());
  static const DirectiveCacheHandle shared = [] {
    auto handle = make_directive_cache_handle(std::make_unique<DirectiveCache>());
    // The blocking pool lives as long as the process, as the cache does.
    spawn_directive_cache_purge(handle, core::blocking_pool().get_executor(), core::system_clock(),
                                kDirectivePurgePeriod);
    return handle;
  }();
  return shared;
}

DirectiveCacheHandle directive_cache_from_config() {
  return new_directive_cache(types::current_agent_proxy_args()->disable_directive_cache);
}

std::string directive_cache_key(const directive::DirectiveRequest& request,
                                const assessment::Assessments& assessments) {
  const std::string request_json =
      directive::directive_request_to_json(directive::directive_cache_request(request));
  // A warm client's assessments repeat from request to request: their texts are written once.
  const auto texts = assessment::assessment_texts(assessments);
  std::string key;
  if (auto known = key_memo().find(request_json, texts)) {
    key = std::move(*known);
  } else {
    key = upper_hex_sha256(
        {request_json, ":", texts->agent_assessment_json, ":", texts->workload_assessment_json});
    key_memo().remember(request_json, texts, key);
  }

  // The joined documents carry identity tokens and signed requests: the line names the
  // assessments only in their redacted form.
  KESTRO_DEBUG(kTarget, "Hashed {}:{} using SHA256 => {}", request_json,
               assessment::redacted_log_form(assessments), key);
  return key;
}

namespace {

// Equal requests apart from the source port, which the key leaves out.
bool same_cache_request(const directive::DirectiveRequest& a,
                        const directive::DirectiveRequest& b) {
  const auto& x = a.connection_info;
  const auto& y = b.connection_info;
  return x.proxy_port == y.proxy_port && x.source_ip == y.source_ip &&
         x.target_host == y.target_host && x.target_port == y.target_port &&
         x.transport_protocol == y.transport_protocol && a.version == b.version;
}

}  // namespace

const std::string& directive_cache_key(const directive::DirectiveRequest& request,
                                       const assessment::Assessments& assessments,
                                       ConnectionDirectiveKey& kept) {
  auto texts = assessment::assessment_texts(assessments);
  if (kept.request && kept.texts == texts && same_cache_request(*kept.request, request)) {
    KESTRO_DEBUG(kTarget, "Hashed {}:{} using SHA256 => {}",
                 directive::directive_request_to_json(directive::directive_cache_request(request)),
                 assessment::redacted_log_form(assessments), kept.key);
    return kept.key;
  }
  kept.key = directive_cache_key(request, assessments);
  kept.request = request;
  kept.texts = std::move(texts);
  return kept.key;
}

}  // namespace kestro::proxy::cache
