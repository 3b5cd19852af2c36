#pragma once

// The key of the process-wide credential cache. A cached credential belongs to one directive, to
// the full assessment of the client workload that asked for it, to the set of names asked for and
// to the data collected from the request, so the key holds all four and two keys are equal only
// when all four are. Keys are made by credential_cache_key alone, so that lookups and stores
// agree on the order of the names.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/assessment/documents.hpp"
#include "kestro/controlplane/commands.hpp"
#include "kestro/core/random.hpp"

namespace kestro::proxy::cache {

struct CredentialCacheKey {
  std::string directive_id;
  // Shared read-only with the other keys of an equal record (the cache outlives the request that
  // gathered them), its hash worked out once.
  assessment::SharedAssessments assessments;
  // Ascending by bytes, duplicates kept.
  std::vector<std::string> credential_names;
  // Another handle to the request's collected data, shared and never changed; none when the
  // request collected nothing, which is not the same as an empty list.
  controlplane::CollectedHttpDataList collected_data;

  // Texts and names byte for byte, assessments value by value, collected data by content (none
  // equal only to none).
  friend bool operator==(const CredentialCacheKey& a, const CredentialCacheKey& b);
};

// The key from its parts: takes the id and the names over, shares the assessments (see
// SharedAssessments) and the collected data, and sorts the names.
CredentialCacheKey credential_cache_key(std::string directive_id,
                                        const assessment::Assessments& assessments,
                                        std::vector<std::string> credential_names,
                                        controlplane::CollectedHttpDataList collected_data);
CredentialCacheKey credential_cache_key(std::string directive_id,
                                        assessment::SharedAssessments assessments,
                                        std::vector<std::string> credential_names,
                                        controlplane::CollectedHttpDataList collected_data);

// A key's four parts as the request holds them, for a look-up that builds no key: it hashes and
// compares as the key made of the same parts. The names must be ascending already; they are
// views, so that a request looks up the names its filters hold without making texts of them.
struct CredentialCacheKeyView {
  std::string_view directive_id;
  const assessment::SharedAssessments& assessments;
  std::span<const std::string_view> credential_names;
  const controlplane::CollectedHttpDataList& collected_data;

  // The key of these parts, copied.
  explicit operator CredentialCacheKey() const;
  friend bool operator==(const CredentialCacheKey& a, const CredentialCacheKeyView& b);
};

// The keyed hash of a key over its four fields in order, the assessments by their own hash; agrees
// with ==. The cache gives it random keys of its own, so that no client can prepare keys that
// share a bucket.
class CredentialCacheKeyHash {
 public:
  CredentialCacheKeyHash() = default;
  CredentialCacheKeyHash(std::uint64_t key0, std::uint64_t key1) : key0_(key0), key1_(key1) {}
  // Two random hash keys from the source.
  explicit CredentialCacheKeyHash(core::RandomSource& random);

  // Keys and their views hash alike, so the cache finds a key by its view.
  using is_transparent = void;

  std::size_t operator()(const CredentialCacheKey& key) const;
  std::size_t operator()(const CredentialCacheKeyView& key) const;

 private:
  std::uint64_t key0_ = 0;
  std::uint64_t key1_ = 0;
};

}  // namespace kestro::proxy::cache
