#include "kestro/proxy/cache/credential_cache_key.hpp"

#include <algorithm>
#include <utility>

namespace kestro::proxy::cache {

namespace {

bool same_collected_data(const controlplane::CollectedHttpDataList& a,
                         const controlplane::CollectedHttpDataList& b) {
  if (!a || !b) {
    return !a && !b;
  }
  return a == b || *a == *b;
}

void hash_collected_data(assessment::KeyedHasher& hasher,
                         const controlplane::CollectedHttpDataList& collected) {
  hasher.write_u64(collected ? 1 : 0);
  if (!collected) {
    return;
  }
  hasher.write_u64(collected->size());
  for (const types::CollectedHttpData& data : *collected) {
    hasher.write_u64(static_cast<std::uint64_t>(data.ty));
    hasher.write_u64(data.path.segments.size());
    for (const std::string& segment : data.path.segments) {
      hasher.write(segment);
    }
    hasher.write_u64(data.value ? 1 : 0);
    if (data.value) {
      hasher.write(*data.value);
    }
  }
}

// Over the names' bytes, whether they are texts or views of them.
template <class Names>
std::size_t keyed_hash(std::uint64_t key0, std::uint64_t key1, std::string_view directive_id,
                       const assessment::SharedAssessments& assessments,
                       const Names& credential_names,
                       const controlplane::CollectedHttpDataList& collected_data) {
  assessment::KeyedHasher hasher(key0, key1);
  hasher.write(directive_id);
  hasher.write_u64(assessments.hash());
  hasher.write_u64(credential_names.size());
  for (const std::string_view name : credential_names) {
    hasher.write(name);
  }
  hash_collected_data(hasher, collected_data);
  return static_cast<std::size_t>(hasher.finish());
}

}  // namespace

bool operator==(const CredentialCacheKey& a, const CredentialCacheKey& b) {
  return a.directive_id == b.directive_id && a.credential_names == b.credential_names &&
         same_collected_data(a.collected_data, b.collected_data) && a.assessments == b.assessments;
}

bool operator==(const CredentialCacheKey& a, const CredentialCacheKeyView& b) {
  return a.directive_id == b.directive_id &&
         std::equal(a.credential_names.begin(), a.credential_names.end(),
                    b.credential_names.begin(), b.credential_names.end()) &&
         same_collected_data(a.collected_data, b.collected_data) && a.assessments == b.assessments;
}

CredentialCacheKeyView::operator CredentialCacheKey() const {
  return CredentialCacheKey{
      std::string(directive_id), assessments,
      std::vector<std::string>(credential_names.begin(), credential_names.end()), collected_data};
}

CredentialCacheKey credential_cache_key(std::string directive_id,
                                        const assessment::Assessments& assessments,
                                        std::vector<std::string> credential_names,
                                        controlplane::CollectedHttpDataList collected_data) {
  return credential_cache_key(std::move(directive_id), assessment::SharedAssessments(assessments),
                              std::move(credential_names), std::move(collected_data));
}

CredentialCacheKey credential_cache_key(std::string directive_id,
                                        assessment::SharedAssessments assessments,
                                        std::vector<std::string> credential_names,
                                        controlplane::CollectedHttpDataList collected_data) {
  // std::string compares by unsigned bytes, so a prefix sorts before its extensions.
  std::sort(credential_names.begin(), credential_names.end());
  return CredentialCacheKey{std::move(directive_id), std::move(assessments),
                            std::move(credential_names), std::move(collected_data)};
}

CredentialCacheKeyHash::CredentialCacheKeyHash(core::RandomSource& random)
    : key0_(random.next_u64()), key1_(random.next_u64()) {}

std::size_t CredentialCacheKeyHash::operator()(const CredentialCacheKey& key) const {
  return keyed_hash(key0_, key1_, key.directive_id, key.assessments, key.credential_names,
                    key.collected_data);
}

std::size_t CredentialCacheKeyHash::operator()(const CredentialCacheKeyView& key) const {
  return keyed_hash(key0_, key1_, key.directive_id, key.assessments, key.credential_names,
                    key.collected_data);
}

}  // namespace kestro::proxy::cache
