#include "kestro/assessment/cache.hpp"

#include <atomic>
#include <limits>

namespace kestro::assessment {
namespace {

// Slot generations and the change generation are one sequence: a slot write moves both.
std::atomic<std::uint64_t> generation_sequence{0};

std::uint64_t next_slot_generation() {
  return generation_sequence.fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace

std::uint64_t assessment_change_generation() {
  return generation_sequence.load(std::memory_order_acquire);
}

void note_assessment_change() { next_slot_generation(); }

template <class T>
CacheSlot<T>::CacheSlot() : generation_(next_slot_generation()) {}

template <class T>
std::optional<T> CacheSlot<T>::unexpired_copy(core::Clock::SystemTime now) const {
  if (const CachedValue<T>* entry = read_unexpired_cache_entry(entry_, now)) {
    return entry->value;
  }
  return std::nullopt;
}

template <class T>
boost::asio::awaitable<std::optional<T>> CacheSlot<T>::read(core::Clock::SystemTime now) {
  auto guard = co_await lock_.read();
  co_return unexpired_copy(now);
}

template <class T>
ReadNow<T> CacheSlot<T>::try_read(core::Clock::SystemTime now,
                                  core::Clock::SystemTime* expires_at) {
  // Every request of a warm client reads the same entries: each thread answers from its own copy
  // until the slot changes. One copy per kind of entry, as the process has one slot of each.
  struct Kept {
    std::uint64_t generation = 0;
    std::optional<CachedValue<T>> entry;
  };
  thread_local Kept kept;
  if (kept.generation == generation_.load(std::memory_order_acquire)) {
    const CachedValue<T>* entry = read_unexpired_cache_entry(kept.entry, now);
    if (entry != nullptr && expires_at != nullptr) *expires_at = entry->expires_at;
    return ReadNow<T>(entry != nullptr ? std::optional<T>(entry->value) : std::nullopt);
  }
  const auto guard = lock_.try_read();
  if (!guard.owns_lock()) return std::nullopt;
  // Under the read lock the generation cannot move: it is the one of this entry.
  kept.entry = entry_;
  kept.generation = generation_.load(std::memory_order_relaxed);
  if (expires_at != nullptr && entry_) *expires_at = entry_->expires_at;
  return ReadNow<T>(unexpired_copy(now));
}

template <class T>
boost::asio::awaitable<void> CacheSlot<T>::write(T value, core::Clock::SystemTime expires_at) {
  CachedValue<T> entry{std::move(value), expires_at};
  auto guard = co_await lock_.write();
  entry_ = std::move(entry);
  generation_.store(next_slot_generation(), std::memory_order_release);
}

template class CacheSlot<AwsEc2Metadata>;
template class CacheSlot<AwsEcsMetadata>;
template class CacheSlot<StsGetCallerIdentityRequestParameters>;
template class CacheSlot<AzureAttestationMetadata>;
template class CacheSlot<HostAssessment>;
template class CacheSlot<KerberosAssessment>;
template class CacheSlot<AwsLambdaInfo>;

namespace {

class StsSlotStore final : public aws::StsParametersStore {
 public:
  explicit StsSlotStore(AssessmentCache cache) : cache_(std::move(cache)) {}
  boost::asio::awaitable<std::optional<StsGetCallerIdentityRequestParameters>> get_sts() override {
    co_return co_await cache_.get_sts();
  }
  boost::asio::awaitable<void> set_sts(StsGetCallerIdentityRequestParameters value) override {
    co_await cache_.set_sts(std::move(value));
  }

 private:
  AssessmentCache cache_;
};

class HostSlotStore final : public host::HostAssessmentStore {
 public:
  explicit HostSlotStore(AssessmentCache cache) : cache_(std::move(cache)) {}
  boost::asio::awaitable<std::optional<HostAssessment>> get_host() override {
    co_return co_await cache_.get_host();
  }
  boost::asio::awaitable<void> set_host(HostAssessment value) override {
    co_await cache_.set_host(std::move(value));
  }

 private:
  AssessmentCache cache_;
};

// The Unix epoch plus `seconds`, when the clock can hold it.
core::Result<core::Clock::SystemTime> epoch_plus(std::int64_t seconds) {
  using Duration = core::Clock::SystemTime::duration;
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(Duration::max());
  if (seconds < 0 || seconds > kLimit.count()) {
    return core::fail("expiry " + std::to_string(seconds) + " is out of range");
  }
  return core::Clock::SystemTime(
      std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds)));
}

}  // namespace

AssessmentCache::AssessmentCache(std::shared_ptr<core::Clock> clock)
    : clock_(std::move(clock)),
      ec2_(std::make_shared<CacheSlot<AwsEc2Metadata>>()),
      ecs_(std::make_shared<CacheSlot<AwsEcsMetadata>>()),
      sts_(std::make_shared<CacheSlot<StsGetCallerIdentityRequestParameters>>()),
      azure_(std::make_shared<CacheSlot<AzureAttestationMetadata>>()),
      host_(std::make_shared<CacheSlot<HostAssessment>>()),
      kerberos_(std::make_shared<CacheSlot<KerberosAssessment>>()),
      lambda_(std::make_shared<CacheSlot<AwsLambdaInfo>>()) {}

boost::asio::awaitable<std::optional<AwsEc2Metadata>> AssessmentCache::get_ec2() const {
  co_return co_await ec2_->read(clock_->system_now());
}
boost::asio::awaitable<void> AssessmentCache::set_ec2(AwsEc2Metadata value) const {
  co_await ec2_->write(std::move(value), clock_->system_now() + kMetadataLifetime);
}
boost::asio::awaitable<std::optional<AwsEcsMetadata>> AssessmentCache::get_ecs() const {
  co_return co_await ecs_->read(clock_->system_now());
}
boost::asio::awaitable<void> AssessmentCache::set_ecs(AwsEcsMetadata value) const {
  co_await ecs_->write(std::move(value), clock_->system_now() + kMetadataLifetime);
}
boost::asio::awaitable<std::optional<StsGetCallerIdentityRequestParameters>>
AssessmentCache::get_sts() const {
  co_return co_await sts_->read(clock_->system_now());
}
boost::asio::awaitable<void> AssessmentCache::set_sts(
    StsGetCallerIdentityRequestParameters value) const {
  co_await sts_->write(std::move(value), clock_->system_now() + aws::kStsParametersLifetime);
}
boost::asio::awaitable<std::optional<AzureAttestationMetadata>> AssessmentCache::get_azure() const {
  co_return co_await azure_->read(clock_->system_now());
}
boost::asio::awaitable<void> AssessmentCache::set_azure(AzureAttestationMetadata value) const {
  co_await azure_->write(std::move(value), clock_->system_now() + kMetadataLifetime);
}
boost::asio::awaitable<std::optional<HostAssessment>> AssessmentCache::get_host() const {
  co_return co_await host_->read(clock_->system_now());
}
boost::asio::awaitable<void> AssessmentCache::set_host(HostAssessment value) const {
  co_await host_->write(std::move(value), clock_->system_now() + host::kHostAssessmentLifetime);
}
boost::asio::awaitable<std::optional<KerberosAssessment>> AssessmentCache::get_kerberos() const {
  co_return co_await kerberos_->read(clock_->system_now());
}
boost::asio::awaitable<core::Result<void>> AssessmentCache::set_kerberos(
    KerberosAssessment value) const {
  auto expires_at = kerberos::parse_credentials_expiry(value).and_then(epoch_plus);
  if (!expires_at) {
    co_return core::fail(
        "Retrieving expiration from Kerberos attestation document failed, skipping "
        "attestation-document caching: " +
        expires_at.error().failure_line());
  }
  co_await kerberos_->write(std::move(value), *expires_at);
  co_return core::Result<void>();
}
boost::asio::awaitable<std::optional<AwsLambdaInfo>> AssessmentCache::get_lambda() const {
  co_return co_await lambda_->read(clock_->system_now());
}
boost::asio::awaitable<void> AssessmentCache::set_lambda(AwsLambdaInfo value) const {
  co_await lambda_->write(std::move(value), clock_->system_now() + kMetadataLifetime);
}

ReadNow<AwsEc2Metadata> AssessmentCache::try_get_ec2(core::Clock::SystemTime* expires_at) const {
  return ec2_->try_read(clock_->system_now(), expires_at);
}
ReadNow<StsGetCallerIdentityRequestParameters> AssessmentCache::try_get_sts(
    core::Clock::SystemTime* expires_at) const {
  return sts_->try_read(clock_->system_now(), expires_at);
}
ReadNow<AzureAttestationMetadata> AssessmentCache::try_get_azure(
    core::Clock::SystemTime* expires_at) const {
  return azure_->try_read(clock_->system_now(), expires_at);
}
ReadNow<HostAssessment> AssessmentCache::try_get_host(core::Clock::SystemTime* expires_at) const {
  return host_->try_read(clock_->system_now(), expires_at);
}
ReadNow<KerberosAssessment> AssessmentCache::try_get_kerberos(
    core::Clock::SystemTime* expires_at) const {
  return kerberos_->try_read(clock_->system_now(), expires_at);
}

std::shared_ptr<aws::StsParametersStore> AssessmentCache::sts_store() const {
  return std::make_shared<StsSlotStore>(*this);
}
std::shared_ptr<host::HostAssessmentStore> AssessmentCache::host_store() const {
  return std::make_shared<HostSlotStore>(*this);
}

AssessmentCache assessment_cache() {
  static const AssessmentCache cache;
  return cache;
}

}  // namespace kestro::assessment
