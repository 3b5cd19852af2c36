#pragma once

// The assessment cache: the last good answer of each source with the wall-clock time until which
// it may be reused. Seven slots (ec2, ecs, sts, azure, host, kerberos, lambda), each behind its
// own asynchronous reader-writer lock; every copy of an AssessmentCache shares the same seven
// slots, and nothing ever removes an entry (an expired one is simply no longer returned).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "kestro/assessment/aws_sts.hpp"
#include "kestro/assessment/host/host.hpp"
#include "kestro/assessment/kerberos/kerberos_assessment.hpp"
#include "kestro/assessment/records.hpp"
#include "kestro/core/async_rw_lock.hpp"
#include "kestro/core/clock.hpp"
#include "kestro/core/result.hpp"

namespace kestro::assessment {

template <class T>
struct CachedValue {
  T value;
  // The last moment at which the entry may be returned.
  core::Clock::SystemTime expires_at;
};

// The entry while it may still be returned at `now`: an entry expiring exactly now still may.
template <class T>
const CachedValue<T>* read_unexpired_cache_entry(const std::optional<CachedValue<T>>& slot,
                                                 core::Clock::SystemTime now) {
  return slot && slot->expires_at >= now ? &*slot : nullptr;
}

// What a read that must not wait found: none when a lock was not granted at once (only the
// waiting read can tell then), else what the waiting read would have given.
template <class T>
using ReadNow = std::optional<std::optional<T>>;

// One slot: an optional entry behind its own lock, held only while the entry is copied or
// replaced. Every replacement gives the slot a new generation, read without the lock: each thread
// keeps a copy of the entry it last read with the generation it read it at, and while that is
// still the slot's generation a plain read answers from the copy, taking no lock.
template <class T>
class CacheSlot {
 public:
  CacheSlot();
  CacheSlot(const CacheSlot&) = delete;
  CacheSlot& operator=(const CacheSlot&) = delete;

  // A copy of the value while it is unexpired at `now`.
  boost::asio::awaitable<std::optional<T>> read(core::Clock::SystemTime now);
  // The same as a plain call, when the read lock is granted at once. When a value is given and
  // `expires_at` is not null, it receives the value's expiry.
  ReadNow<T> try_read(core::Clock::SystemTime now, core::Clock::SystemTime* expires_at = nullptr);
  // Replaces the slot's content.
  boost::asio::awaitable<void> write(T value, core::Clock::SystemTime expires_at);

 private:
  // Under the read lock.
  std::optional<T> unexpired_copy(core::Clock::SystemTime now) const;

  core::AsyncRwLock lock_;
  std::optional<CachedValue<T>> entry_;
  // Set under the write lock from a sequence shared by every slot, so never equal to a generation
  // of another slot.
  std::atomic<std::uint64_t> generation_;
};

inline constexpr std::chrono::seconds kMetadataLifetime{3600};

// A number that moves whenever something a warm gathering reads without waiting may have changed:
// a write to any slot of any cache, a platform detection run finishing. A record made from those
// reads stays good while the number stays where it was before the reads (and no entry expired).
std::uint64_t assessment_change_generation();
// Moves the change generation on.
void note_assessment_change();

class AssessmentCache {
 public:
  explicit AssessmentCache(std::shared_ptr<core::Clock> clock = core::system_clock());

  boost::asio::awaitable<std::optional<AwsEc2Metadata>> get_ec2() const;
  boost::asio::awaitable<void> set_ec2(AwsEc2Metadata value) const;
  boost::asio::awaitable<std::optional<AwsEcsMetadata>> get_ecs() const;
  boost::asio::awaitable<void> set_ecs(AwsEcsMetadata value) const;
  boost::asio::awaitable<std::optional<StsGetCallerIdentityRequestParameters>> get_sts() const;
  boost::asio::awaitable<void> set_sts(StsGetCallerIdentityRequestParameters value) const;
  boost::asio::awaitable<std::optional<AzureAttestationMetadata>> get_azure() const;
  boost::asio::awaitable<void> set_azure(AzureAttestationMetadata value) const;
  boost::asio::awaitable<std::optional<HostAssessment>> get_host() const;
  boost::asio::awaitable<void> set_host(HostAssessment value) const;
  boost::asio::awaitable<std::optional<KerberosAssessment>> get_kerberos() const;
  // Kept until the document's own "expiresAt". An expiry that cannot be read (or lies outside
  // what the clock can hold) stores nothing and fails with "Retrieving expiration from Kerberos
  // attestation document failed, skipping attestation-document caching: " + the cause.
  boost::asio::awaitable<core::Result<void>> set_kerberos(KerberosAssessment value) const;
  boost::asio::awaitable<std::optional<AwsLambdaInfo>> get_lambda() const;
  boost::asio::awaitable<void> set_lambda(AwsLambdaInfo value) const;

  // The reads that the gathering of a warm request makes, as plain calls that do not wait for a
  // slot's lock (see ReadNow). A value's expiry goes to `expires_at` when it is not null.
  ReadNow<AwsEc2Metadata> try_get_ec2(core::Clock::SystemTime* expires_at = nullptr) const;
  ReadNow<StsGetCallerIdentityRequestParameters> try_get_sts(
      core::Clock::SystemTime* expires_at = nullptr) const;
  ReadNow<AzureAttestationMetadata> try_get_azure(
      core::Clock::SystemTime* expires_at = nullptr) const;
  ReadNow<HostAssessment> try_get_host(core::Clock::SystemTime* expires_at = nullptr) const;
  ReadNow<KerberosAssessment> try_get_kerberos(core::Clock::SystemTime* expires_at = nullptr) const;

  // Copies of one handle share their slots and compare equal here; separate caches do not.
  const void* identity() const { return ec2_.get(); }

  // The sts and host slots as the STS step and the host assessment use them.
  std::shared_ptr<aws::StsParametersStore> sts_store() const;
  std::shared_ptr<host::HostAssessmentStore> host_store() const;

  const std::shared_ptr<core::Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<core::Clock> clock_;
  std::shared_ptr<CacheSlot<AwsEc2Metadata>> ec2_;
  std::shared_ptr<CacheSlot<AwsEcsMetadata>> ecs_;
  std::shared_ptr<CacheSlot<StsGetCallerIdentityRequestParameters>> sts_;
  std::shared_ptr<CacheSlot<AzureAttestationMetadata>> azure_;
  std::shared_ptr<CacheSlot<HostAssessment>> host_;
  std::shared_ptr<CacheSlot<KerberosAssessment>> kerberos_;
  std::shared_ptr<CacheSlot<AwsLambdaInfo>> lambda_;
};

// The process-wide cache, created on first use: a new handle to the same seven slots.
AssessmentCache assessment_cache();

}  // namespace kestro::assessment
