#include "kestro/proxy/cache/directive_cache.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestro/core/log.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/types/config_effective.hpp"
#include "kestro/types/cusp_function.hpp"
#include "kestro/types/filter.hpp"
#include "kestro/types/http_data.hpp"
#include "kestro/types/resolvable.hpp"
#include "nlohmann/json.hpp"

namespace kestro::proxy::cache {
namespace {

constexpr std::string_view kTarget = "kestro_proxy::cache::directive_cache";
// Reaching a bound is worth a line, not a line per eviction.
constexpr std::chrono::seconds kEvictionReportPeriod{1};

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

// ---- The estimate of an entry's bytes ----

// The heap blocks a value owns beyond its own object, each counted at the size the allocator
// hands out for it (the request plus its header, rounded up to 16 bytes). Declared first, so
// that the templates find every overload.
constexpr std::size_t block(std::size_t requested) {
  return std::max<std::size_t>(32, (requested + sizeof(std::size_t) + 15) / 16 * 16);
}
// What a tree node of `value` bytes costs beside its value: colour and three links.
constexpr std::size_t kTreeNodeBytes = 32;

std::size_t heap(const std::string& text);
std::size_t heap(const nlohmann::json& value);
std::size_t heap(const types::StringMap& map);
std::size_t heap(const types::HeaderFilter& filter);
std::size_t heap(const types::QueryParamFilter& filter);
std::size_t heap(const types::BodyFilter& filter);
std::size_t heap(const types::Resolvable& value);
std::size_t heap(const types::AwsSignature& signature);
std::size_t heap(const types::AgentProxyDirectiveFiltersInjectHTTP& filters);
std::size_t heap(const types::HttpPath& path);
std::size_t heap(const types::HeaderAsText& request);
std::size_t heap(const types::BodyAsJson& request);
std::size_t heap(const types::HttpBodyTemplate& body);
std::size_t heap(const types::ResponseQuery& query);
std::size_t heap(const types::HttpRequestFunctionParts& parts);
std::size_t heap(const types::CredentialFunction& function);
std::size_t heap(const directive::K8sCollectRequest& request);
std::size_t heap(const directive::UnsupportedCollectRequest& request);
std::size_t heap(const directive::ClientWorkload& workload);
std::size_t heap(const directive::AgentProxyDirectiveServerWorkloadServiceEndpoint& endpoint);
std::size_t heap(const directive::AgentProxyDirectiveFiltersInjectUsernamePassword& login);
std::size_t heap(const directive::AgentProxyDirectiveFiltersInject& inject);
std::size_t heap(const directive::AgentProxyDirectiveFilters& filters);
std::size_t heap(const directive::AgentProxyDirectiveServerWorkload& workload);
std::size_t heap(const directive::ErrorMessage& error);
std::size_t heap(const directive::Agent& agent);
template <class T>
std::size_t heap(const std::optional<T>& value);
template <class A, class B>
std::size_t heap(const std::pair<A, B>& pair);
template <class... T>
std::size_t heap(const std::variant<T...>& value);
template <class T>
std::size_t heap(const std::vector<T>& list);

template <class T>
std::size_t heap(const std::optional<T>& value) {
  return value ? heap(*value) : 0;
}
template <class A, class B>
std::size_t heap(const std::pair<A, B>& pair) {
  return heap(pair.first) + heap(pair.second);
}
template <class... T>
std::size_t heap(const std::variant<T...>& value) {
  return std::visit([](const auto& alternative) { return heap(alternative); }, value);
}
template <class T>
std::size_t heap(const std::vector<T>& list) {
  std::size_t bytes = list.capacity() > 0 ? block(list.capacity() * sizeof(T)) : 0;
  for (const auto& item : list) bytes += heap(item);
  return bytes;
}

std::size_t heap(const std::string& text) {
  static const std::size_t in_place = std::string().capacity();
  return text.capacity() > in_place ? block(text.capacity() + 1) : 0;
}

std::size_t heap(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      const auto& object = value.get_ref<const nlohmann::json::object_t&>();
      std::size_t bytes = block(sizeof(object));
      for (const auto& [name, member] : object) {
        bytes += block(kTreeNodeBytes + sizeof(nlohmann::json::object_t::value_type)) + heap(name) +
                 heap(member);
      }
      return bytes;
    }
    case nlohmann::json::value_t::array: {
      const auto& array = value.get_ref<const nlohmann::json::array_t&>();
      return block(sizeof(array)) + heap(array);
    }
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const nlohmann::json::string_t&>();
      return block(sizeof(text)) + heap(text);
    }
    case nlohmann::json::value_t::binary: {
      const auto& binary = value.get_ref<const nlohmann::json::binary_t&>();
      return block(sizeof(binary)) + (binary.capacity() > 0 ? block(binary.capacity()) : 0);
    }
    default:
      return 0;
  }
}

std::size_t heap(const types::StringMap& map) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : map) {
    bytes +=
        block(kTreeNodeBytes + sizeof(types::StringMap::value_type)) + heap(name) + heap(value);
  }
  return bytes;
}

std::size_t heap(const types::HeaderFilter& filter) {
  return heap(filter.field_name) + heap(filter.field_value);
}
std::size_t heap(const types::QueryParamFilter& filter) {
  return heap(filter.param_name) + heap(filter.param_value);
}
std::size_t heap(const types::BodyFilter& filter) { return heap(filter.value) + heap(filter.path); }
std::size_t heap(const types::Resolvable& value) { return heap(value.text()); }
std::size_t heap(const types::AwsSignature& signature) {
  return heap(signature.service_name.name) + heap(signature.region) +
         heap(signature.access_key_id) + heap(signature.secret_access_key) +
         heap(signature.session_token);
}
std::size_t heap(const types::AgentProxyDirectiveFiltersInjectHTTP& filters) {
  return heap(filters.header_filters) + heap(filters.query_param_filters) +
         heap(filters.content_type) + heap(filters.body_filters) + heap(filters.match_filter) +
         heap(filters.signature);
}
std::size_t heap(const types::HttpPath& path) { return heap(path.segments); }
std::size_t heap(const types::HeaderAsText& request) { return heap(request.header_name); }
std::size_t heap(const types::BodyAsJson& request) { return heap(request.path); }
std::size_t heap(const types::HttpBodyTemplate& body) { return heap(body.data); }
std::size_t heap(const types::ResponseQuery& query) {
  return heap(query.field_template) + heap(query.value_collect) + heap(query.cache_with);
}
std::size_t heap(const types::HttpRequestFunctionParts& parts) {
  return heap(parts.host) + heap(parts.path) + heap(parts.headers) + heap(parts.query_params) +
         heap(parts.template_) + heap(parts.http_inject_filters);
}
std::size_t heap(const types::CredentialFunction& function) {
  return heap(function.http_request_parts) + heap(function.response_query);
}
std::size_t heap(const directive::K8sCollectRequest& request) {
  return heap(request.path.name) + heap(request.path.key);
}
std::size_t heap(const directive::UnsupportedCollectRequest& request) {
  return heap(request.value);
}
std::size_t heap(const directive::ClientWorkload& workload) {
  return heap(workload.id) + heap(workload.name);
}
std::size_t heap(const directive::AgentProxyDirectiveServerWorkloadServiceEndpoint& endpoint) {
  return heap(endpoint.application_protocol) + heap(endpoint.transport_protocol) +
         heap(endpoint.host);
}
std::size_t heap(const directive::AgentProxyDirectiveFiltersInjectUsernamePassword& login) {
  return heap(login.username) + heap(login.password);
}
std::size_t heap(const directive::AgentProxyDirectiveFiltersInject& inject) {
  return heap(inject.record);
}
std::size_t heap(const directive::AgentProxyDirectiveFilters& filters) {
  return heap(filters.inject);
}
std::size_t heap(const directive::AgentProxyDirectiveServerWorkload& workload) {
  return heap(workload.id) + heap(workload.name) + heap(workload.service_endpoint) +
         heap(workload.filters) + heap(workload.collect);
}
std::size_t heap(const directive::ErrorMessage& error) { return heap(error.message); }
std::size_t heap(const directive::Agent& agent) { return heap(agent.collect_requests); }

// What the directive's plan keeps beside its fixed part: the header filters' parsed field names.
std::size_t plan_heap(const directive::AgentProxyDirective& directive) {
  const auto& filters = directive.server_workload.filters;
  const auto* http =
      filters ? std::get_if<types::AgentProxyDirectiveFiltersInjectHTTP>(&filters->inject.record)
              : nullptr;
  if (http == nullptr || http->header_filters.empty()) return 0;
  std::size_t bytes = block(http->header_filters.size() * sizeof(core::Result<std::string>));
  for (const auto& filter : http->header_filters) bytes += heap(filter.field_name);
  return bytes;
}

// The shared holder's counts and deleter, in a block of their own.
constexpr std::size_t kHolderBytes = 32;

// The map's node (its key and value objects, links and cached hash) and a share of its buckets,
// the eviction order's tree node: a fixed figure per entry, beside the blocks counted above.
constexpr std::size_t kEntryOverheadBytes = 256;

}  // namespace

std::size_t estimated_entry_bytes(std::string_view key,
                                  const directive::AgentProxyDirective& directive) {
  const std::size_t key_heap = key.size() > std::string().capacity() ? block(key.size() + 1) : 0;
  // The directive shares one block with its plan; the holder's counts have one of their own.
  const std::size_t object = block(sizeof(directive::AgentProxyDirective) + sizeof(DirectivePlan)) +
                             block(kHolderBytes) + plan_heap(directive);
  return kEntryOverheadBytes + key_heap + object + heap(directive.version) + heap(directive.id) +
         heap(directive.resource_set_id) + heap(directive.issued_at) +
         heap(directive.expiration_time) + heap(directive.client_workload) +
         heap(directive.server_workload) + heap(directive.error) + heap(directive.agent) +
         heap(directive.cusp_functions);
}

DirectiveCache::DirectiveCache(std::shared_ptr<core::Clock> clock, types::TtlCacheBounds bounds)
    : clock_(clock), entries_(std::move(clock), bounds) {}

void DirectiveCache::insert(std::string key, directive::AgentProxyDirective directive,
                            SystemTime expires_at) {
  const std::size_t bytes = estimated_entry_bytes(key, directive);
  const auto evicted = entries_.insert(std::move(key), make_planned_directive(std::move(directive)),
                                       expires_at, bytes);
  if (evicted.over_entries > 0) {
    report(over_entries_, evicted.over_entries, "entries", entries_.bounds().max_entries);
  }
  if (evicted.over_bytes > 0) {
    report(over_bytes_, evicted.over_bytes, "estimated bytes", entries_.bounds().max_bytes);
  }
}

void DirectiveCache::report(EvictionReport& report, std::size_t evicted, std::string_view bound,
                            std::size_t limit) {
  report.evicted += evicted;
  const auto now = clock_->steady_now();
  if (report.reported_at && now - *report.reported_at < kEvictionReportPeriod) return;
  KESTRO_WARN(kTarget,
              "The directive cache is at its bound of {} {}: {} least recently used entries "
              "evicted since the last such warning",
              limit, bound, report.evicted);
  report.evicted = 0;
  report.reported_at = now;
}

DirectiveRef LockedDirectiveCache::try_get_shared(const std::string& key,
                                                  DirectiveCaching::SystemTime* expires_at) {
  // A worker's connections ask for the same few keys request after request; each worker keeps
  // its own hits, so a warm request takes no lock, and hands out references that count on the
  // worker's own note rather than on the directive's shared count.
  using Hits = types::TtlCacheHits<std::string, DirectiveRef>;
  const std::uint64_t generation = cache->generation();
  // The thread's latest hit first: comparing the key costs less than hashing it.
  const Hits::Hit* hit = generation != 0 ? Hits::find_latest(generation, key) : nullptr;
  const std::size_t hash = hit == nullptr ? std::hash<std::string>{}(key) : 0;
  if (hit == nullptr && generation != 0) hit = Hits::find(generation, key, hash);
  if (hit != nullptr) {
    if (!cache->unexpired(hit->expires_at)) return nullptr;
    if (expires_at != nullptr) *expires_at = hit->expires_at;
    return hit->value;
  }
  const auto guard = lock.try_read();
  if (!guard.owns_lock()) return nullptr;
  DirectiveCaching::SystemTime found_expiry{};
  auto found = cache->get_shared_until(key, found_expiry);
  if (!found) return nullptr;
  if (expires_at != nullptr) *expires_at = found_expiry;
  // Under the read lock the generation cannot move: it is the one the hit was read at.
  if (cache->generation() == 0) return found;
  return Hits::remember(cache->generation(), key, hash, DirectiveRef::kept(std::move(found)),
                        found_expiry)
      .value;
}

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

const directive::DirectiveRequest* ConnectionDirectiveKey::request_for(
    const boost::asio::ip::tcp::endpoint& source, std::string_view target_host,
    std::uint16_t target_port, std::string_view transport_protocol,
    std::uint16_t proxy_port) const {
  if (!request) return nullptr;
  const auto& kept = request->connection_info;
  if (kept.source_port != source.port() || kept.target_port != target_port ||
      kept.proxy_port != proxy_port || kept.target_host != target_host ||
      kept.transport_protocol != transport_protocol ||
      request->version != directive::kDirectiveRequestVersion) {
    return nullptr;
  }
  // The request keeps the address alone, without an IPv6 scope.
  const auto& address = source.address();
  const bool same_address = address.is_v6()
                                ? kept.source_ip.is_v6() && kept.source_ip.to_v6().to_bytes() ==
                                                                address.to_v6().to_bytes()
                                : kept.source_ip == address;
  return same_address ? &*request : nullptr;
}

const DirectiveRef* ConnectionDirectiveKey::found_in(const LockedDirectiveCache& cache) const {
  // A generation of 0 keeps no hit.
  if (found.cache != &cache || !found.directive || found.generation == 0) return nullptr;
  if (cache.cache->generation() != found.generation) return nullptr;
  return cache.cache->unexpired(found.expires_at) ? &found.directive : nullptr;
}

const std::string& directive_cache_key(const directive::DirectiveRequest& request,
                                       const assessment::Assessments& assessments,
                                       ConnectionDirectiveKey& kept) {
  auto texts = assessment::assessment_texts(assessments);
  // A request that reads the kept one is the same request.
  if (kept.request && kept.texts == texts &&
      (&*kept.request == &request || same_cache_request(*kept.request, request))) {
    KESTRO_DEBUG(kTarget, "Hashed {}:{} using SHA256 => {}",
                 directive::directive_request_to_json(directive::directive_cache_request(request)),
                 assessment::redacted_log_form(assessments), kept.key);
    return kept.key;
  }
  kept.key = directive_cache_key(request, assessments);
  // What the old key found is no answer for the new one.
  kept.found = {};
  kept.request = request;
  kept.texts = std::move(texts);
  return kept.key;
}

}  // namespace kestro::proxy::cache
