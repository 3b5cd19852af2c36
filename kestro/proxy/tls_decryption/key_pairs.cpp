#include "kestro/proxy/tls_decryption/key_pairs.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "kestro/controlplane/control_plane_client.hpp"
#include "kestro/core/log.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/net/host_name.hpp"
#include "kestro/net/ip_address.hpp"

namespace kestro::proxy::tls_decryption {
namespace {

namespace asio = boost::asio;
using core::log::Level;

constexpr std::string_view kTarget = "kestro_proxy::tls_decryption";
// The upper bound X.520 sets on a common name.
constexpr std::size_t kMaxCommonNameLength = 64;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
// Reaching a bound is worth a line, not a line per eviction.
constexpr std::chrono::seconds kEvictionReportPeriod{1};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ReqFree {
  void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct ExtensionsFree {
  void operator()(STACK_OF(X509_EXTENSION) * extensions) const {
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};

// `what` followed by the reason of OpenSSL's latest error, which also empties its error queue.
core::Error openssl_error(std::string_view what) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  std::string message(what);
  if (const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr) {
    message += ": ";
    message += reason;
  }
  return core::Error(std::move(message));
}

std::optional<std::vector<unsigned char>> ip_address_bytes(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(host);
  unsigned char buffer[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) {
    return std::vector<unsigned char>(buffer, buffer + sizeof(in_addr));
  }
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) {
    return std::vector<unsigned char>(buffer, buffer + sizeof(in6_addr));
  }
  return std::nullopt;
}

core::Result<GENERAL_NAME*> alt_name_for(std::string_view host) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (name == nullptr) return core::unexpected(openssl_error("Cannot make a subject alt name"));
  ASN1_STRING* value = nullptr;
  int type = GEN_DNS;
  if (const auto ip = ip_address_bytes(host)) {
    type = GEN_IPADD;
    value = ASN1_OCTET_STRING_new();
    if (value != nullptr &&
        ASN1_OCTET_STRING_set(value, ip->data(), static_cast<int>(ip->size())) != 1) {
      ASN1_OCTET_STRING_free(value);
      value = nullptr;
    }
  } else {
    value = ASN1_IA5STRING_new();
    if (value != nullptr &&
        ASN1_STRING_set(value, host.data(), static_cast<int>(host.size())) != 1) {
      ASN1_IA5STRING_free(value);
      value = nullptr;
    }
  }
  if (value == nullptr) {
    GENERAL_NAME_free(name);
    return core::unexpected(openssl_error("Cannot make a subject alt name"));
  }
  GENERAL_NAME_set0_value(name, type, value);
  return name;
}

core::Result<void> set_subject_and_alt_name(X509_REQ* request, std::string_view host) {
  if (host.size() <= kMaxCommonNameLength) {
    X509_NAME* subject = X509_REQ_get_subject_name(request);
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(host.data()),
                                   static_cast<int>(host.size()), -1, 0) != 1) {
      return core::unexpected(openssl_error("Cannot set the subject common name"));
    }
  }
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
  if (!names) return core::unexpected(openssl_error("Cannot make a subject alt name"));
  auto name = alt_name_for(host);
  if (!name) return core::unexpected(std::move(name).error());
  if (sk_GENERAL_NAME_push(names.get(), *name) <= 0) {
    GENERAL_NAME_free(*name);
    return core::unexpected(openssl_error("Cannot make a subject alt name"));
  }
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> extensions(
      sk_X509_EXTENSION_new_null());
  STACK_OF(X509_EXTENSION)* raw = extensions.get();
  if (!extensions ||
      X509V3_add1_i2d(&raw, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
      X509_REQ_add_extensions(request, extensions.get()) != 1) {
    return core::unexpected(openssl_error("Cannot add the subject alt name"));
  }
  return {};
}

core::Result<std::string> csr_pem_of(X509_REQ* request) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request) != 1) {
    return core::unexpected(openssl_error("Cannot serialize the certificate signing request"));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

core::Result<PrivateKeyDer> pkcs8_der_of(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key));
  const int size = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : -1;
  if (size <= 0) return core::unexpected(openssl_error("Cannot serialize the private key"));
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != size) {
    OPENSSL_cleanse(der.data(), der.size());
    return core::unexpected(openssl_error("Cannot serialize the private key"));
  }
  return PrivateKeyDer(std::move(der));
}

// Seconds since 1970 of an ASN.1 time, which may lie beyond what SystemTime holds.
core::Result<std::int64_t> epoch_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) {
    return core::unexpected(openssl_error("Invalid certificate validity"));
  }
  using namespace std::chrono;
  const year_month_day date{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                            day(static_cast<unsigned>(tm.tm_mday))};
  const seconds since_epoch = sys_days(date).time_since_epoch() + hours(tm.tm_hour) +
                              minutes(tm.tm_min) + seconds(tm.tm_sec);
  return since_epoch.count();
}

SystemTime system_time_from_seconds(std::int64_t seconds) {
  using std::chrono::duration_cast;
  constexpr std::int64_t kMax =
      duration_cast<std::chrono::seconds>(SystemTime::max().time_since_epoch()).count();
  constexpr std::int64_t kMin =
      duration_cast<std::chrono::seconds>(SystemTime::min().time_since_epoch()).count();
  if (seconds >= kMax) return SystemTime::max();
  if (seconds <= kMin) return SystemTime::min();
  return SystemTime(duration_cast<SystemTime::duration>(std::chrono::seconds(seconds)));
}

std::int64_t nanos_since_epoch(SystemTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// later - earlier for later >= earlier, exact over the whole range of the clock.
std::uint64_t nanos_between(SystemTime earlier, SystemTime later) {
  return static_cast<std::uint64_t>(nanos_since_epoch(later)) -
         static_cast<std::uint64_t>(nanos_since_epoch(earlier));
}

// A DER certificate as a byte-string literal: b"..." with printable ASCII as it is and everything
// else escaped.
std::string byte_string_literal(const CertificateDer& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b\"";
  for (const std::uint8_t byte : bytes) {
    switch (byte) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte >= 0x20 && byte < 0x7f) {
          out += static_cast<char>(byte);
        } else {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        }
    }
  }
  out += '"';
  return out;
}

// The certificate of exactly these bytes, or why not.
core::Result<std::unique_ptr<X509, X509Free>> parse_certificate(const CertificateDer& der) {
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return core::fail("Certificate too large to parse");
  }
  const unsigned char* cursor = der.data();
  ERR_clear_error();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) return core::unexpected(openssl_error("Failed to parse certificate"));
  if (cursor != der.data() + der.size()) {
    return core::fail("Failed to parse certificate: trailing data after the certificate");
  }
  return cert;
}

// Parsed certificates shared by every chain that holds the same bytes, while one does. Every
// host's chain repeats the intermediates that issued it; parsed once they cost about as much as
// the host's own leaf, so a copy per host would nearly double what each host keeps.
class SharedCertificates {
 public:
  std::shared_ptr<X509> find(const CertificateDer& der) {
    const std::lock_guard lock(mutex_);
    const auto found = certificates_.find(text_of(der));
    return found != certificates_.end() ? found->second.lock() : nullptr;
  }

  // `cert` (parsed from `der`) made the shared one, unless another chain's parse got there first.
  std::shared_ptr<X509> share(const CertificateDer& der, std::unique_ptr<X509, X509Free> cert) {
    std::string key(text_of(der));
    const std::lock_guard lock(mutex_);
    auto& slot = certificates_[key];
    if (auto present = slot.lock()) return present;
    std::shared_ptr<X509> shared(cert.release(), Release{this, std::move(key)});
    slot = shared;
    return shared;
  }

 private:
  // Frees the certificate and forgets its bytes, unless they were shared again in the meantime.
  struct Release {
    SharedCertificates* table;
    std::string der;
    void operator()(X509* cert) const {
      X509_free(cert);
      const std::lock_guard lock(table->mutex_);
      const auto found = table->certificates_.find(der);
      if (found != table->certificates_.end() && found->second.expired()) {
        table->certificates_.erase(found);
      }
    }
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };

  static std::string_view text_of(const CertificateDer& der) {
    return {reinterpret_cast<const char*>(der.data()), der.size()};
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<X509>, TextHash, std::equal_to<>> certificates_;
};

SharedCertificates& shared_certificates() {
  // Never destroyed: cached pairs release their certificates into it until the process ends.
  static SharedCertificates* const certificates = new SharedCertificates();
  return *certificates;
}

std::shared_ptr<X509> parse_shared_certificate(const CertificateDer& der) {
  auto& shared = shared_certificates();
  if (auto found = shared.find(der)) return found;
  auto cert = parse_certificate(der);
  if (!cert) return nullptr;
  return shared.share(der, std::move(*cert));
}

// The size the allocator hands out for a request of `requested` bytes: the request and its header,
// rounded up to 16 bytes.
constexpr std::size_t block(std::size_t requested) {
  return std::max<std::size_t>(32, (requested + sizeof(std::size_t) + 15) / 16 * 16);
}

template <class T>
std::size_t vector_heap(const std::vector<T>& list) {
  return list.capacity() > 0 ? block(list.capacity() * sizeof(T)) : 0;
}

// The map's node (its key and entry objects, links and cached hash) and a share of its buckets,
// the eviction order's tree node: a fixed figure per entry, beside the blocks counted apart.
constexpr std::size_t kEntryOverheadBytes = 256;
// A parsed certificate: the decoded fields, the kept encodings of its parts, the extensions'
// decoded forms and its public key with the curve's parameters. Measured with OpenSSL 3.0 for
// P-256 certificates of 400-450 bytes: 4.6-4.9 KiB each.
constexpr std::size_t kParsedCertificateBytes = 4 * 1024;
// A parsed P-256 private key, most of it the curve's parameters (a copy per key): 2.2 KiB.
constexpr std::size_t kParsedKeyBytes = 2 * 1024;
// The parsed pair's holder with its shared count, its list and the leaf's shared count.
constexpr std::size_t kParsedPairBytes = 192;

std::size_t parsed_certificate_bytes(const CertificateDer& der) {
  return kParsedCertificateBytes + 2 * der.size();
}

// The bounds the process-wide cache is made with, until it is made.
struct ProcessCacheBounds {
  std::mutex mutex;
  types::TtlCacheBounds bounds{kKeyPairCacheMaxEntries, kKeyPairCacheMaxBytes};
  bool made = false;
};

ProcessCacheBounds& process_cache_bounds() {
  static ProcessCacheBounds bounds;
  return bounds;
}

asio::awaitable<core::Result<TlsKeyPair>> renew_or_keep(
    std::string host, const directive::DirectiveRequest& directive_request,
    const KeyPairCache& cache, CertChainFetching& fetcher, TlsKeyPair cached) {
  auto renewed = co_await create_key_pair(host, directive_request, fetcher);
  if (!renewed) {
    KESTRO_WARN(kTarget,
                "Unable to proactively renew TLS decryption key pair: {}. Using the cached key "
                "pair.",
                renewed.error().message());
    co_return cached;
  }
  auto stored = co_await cache_key_pair(cache, host, *renewed);
  if (!stored) {
    KESTRO_WARN(kTarget,
                "Failed to cache proactively refreshed TLS decryption key pair for {}: {}.", host,
                stored.error().message());
  }
  co_return renewed;
}

}  // namespace

PrivateKeyDer::~PrivateKeyDer() {
  if (!der_.empty()) OPENSSL_cleanse(der_.data(), der_.size());
}

std::size_t estimated_key_pair_bytes(std::string_view host, const TlsKeyPair& key_pair) {
  const std::size_t host_heap = host.size() > std::string().capacity() ? block(host.size() + 1) : 0;
  std::size_t chain = vector_heap(key_pair.cert_chain);
  for (const auto& certificate : key_pair.cert_chain) chain += vector_heap(certificate);
  std::size_t key = 0;
  if (key_pair.private_key) {
    // The key shares one block with its holder's counts (make_shared).
    key = block(sizeof(PrivateKeyDer) + 16) + vector_heap(key_pair.private_key->der());
  }
  std::size_t parsed = kParsedPairBytes;
  for (const auto& certificate : key_pair.cert_chain) {
    parsed += parsed_certificate_bytes(certificate) + 16;
  }
  if (key_pair.private_key) parsed += kParsedKeyBytes + 2 * key_pair.private_key->der().size();
  return kEntryOverheadBytes + host_heap + chain + key + parsed;
}

std::shared_ptr<const ParsedKeyPair> ParsedKeyPair::parse(const std::vector<CertificateDer>& chain,
                                                          const PrivateKeyDer* private_key) {
  if (chain.empty() || private_key == nullptr) return nullptr;
  std::shared_ptr<ParsedKeyPair> parsed(new ParsedKeyPair());
  parsed->chain_.reserve(chain.size());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    std::shared_ptr<X509> cert;
    if (i == 0) {
      // A leaf is the host's own: nothing to share it with.
      auto leaf = parse_certificate(chain[i]);
      if (leaf) cert = std::shared_ptr<X509>(leaf->release(), X509Free());
    } else {
      cert = parse_shared_certificate(chain[i]);
    }
    if (!cert) return nullptr;
    parsed->chain_.push_back(std::move(cert));
  }
  parsed->intermediates_ = sk_X509_new_reserve(nullptr, static_cast<int>(chain.size() - 1));
  if (parsed->intermediates_ == nullptr) return nullptr;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (sk_X509_push(parsed->intermediates_, parsed->chain_[i].get()) <= 0) return nullptr;
  }
  const auto& der = private_key->der();
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return nullptr;
  const unsigned char* cursor = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (info) parsed->private_key_ = EVP_PKCS82PKEY(info.get());
  ERR_clear_error();
  if (parsed->private_key_ == nullptr) return nullptr;
  return parsed;
}

ParsedKeyPair::~ParsedKeyPair() {
  // Freeing the key wipes its secret parts.
  EVP_PKEY_free(private_key_);
  sk_X509_free(intermediates_);
}

KeyPairCache::KeyPairCache(const asio::any_io_executor& purge_executor,
                           std::shared_ptr<core::Clock> clock, types::TtlCacheBounds bounds)
    : clock_(std::move(clock)),
      shared_(std::make_shared<Map::Shared>(
          clock_, types::TtlCache<std::string, KeyPairCacheEntry>::default_hash(), bounds)) {
  types::spawn_purge_task(purge_executor, clock_, kKeyPairPurgeInterval,
                          std::shared_ptr<core::AsyncRwLock>(shared_, &shared_->lock),
                          [shared = shared_] { shared->map.purge_expired(); });
}

std::optional<std::string> KeyPairCache::note_evictions(
    const types::TtlCacheEvictions& evicted) const {
  const auto note = [this](EvictionReport& report, std::size_t count, std::string_view bound,
                           std::size_t limit) -> std::optional<std::string> {
    if (count == 0) return std::nullopt;
    report.evicted += count;
    const auto now = clock_->steady_now();
    if (report.reported_at && now - *report.reported_at < kEvictionReportPeriod) {
      return std::nullopt;
    }
    std::string line = fmt::format(
        "The key-pair cache is at its bound of {} {}: {} least recently used entries evicted "
        "since the last such warning",
        limit, bound, report.evicted);
    report.evicted = 0;
    report.reported_at = now;
    return line;
  };
  const auto& bounds = shared_->map.bounds();
  auto line = note(reports_->over_entries, evicted.over_entries, "entries", bounds.max_entries);
  auto bytes = note(reports_->over_bytes, evicted.over_bytes, "estimated bytes", bounds.max_bytes);
  if (!line) return bytes;
  if (bytes) *line += "; " + *bytes;
  return line;
}

bool set_key_pair_cache_bounds(types::TtlCacheBounds bounds) {
  auto& process = process_cache_bounds();
  const std::lock_guard lock(process.mutex);
  if (process.made) return false;
  process.bounds = bounds;
  return true;
}

KeyPairCache key_pair_cache() {
  // The cache outlives every tunnel and the engine's runtime is not reachable from here: the purge
  // task runs on the blocking pool, which lives as long as the process. A purge waits on a timer
  // and holds the write lock for one sweep, so it takes no pool thread for long.
  static const KeyPairCache cache = [] {
    auto& process = process_cache_bounds();
    const std::lock_guard lock(process.mutex);
    process.made = true;
    return KeyPairCache(core::blocking_pool().get_executor(), core::system_clock(), process.bounds);
  }();
  return cache;
}

core::Result<void> check_certificate_host(std::string_view host) {
  if (net::parse_ip_text(host)) return {};
  if (const auto fault = net::host_name_fault(host)) {
    return core::fail(fmt::format(
        "Refusing to request a certificate for a host that is not a valid host name: {}", *fault));
  }
  return {};
}

core::Result<GeneratedKeyPair> generate_key_pair_and_csr(std::string_view host) {
  if (auto allowed = check_certificate_host(host); !allowed) {
    return core::unexpected(std::move(allowed).error());
  }
  ERR_clear_error();
  std::unique_ptr<X509_REQ, ReqFree> request(X509_REQ_new());
  if (!request) return core::unexpected(openssl_error("Cannot make a certificate signing request"));
  if (auto named = set_subject_and_alt_name(request.get(), host); !named) {
    return core::unexpected(std::move(named).error());
  }
  // EVP_EC_gen draws from the default DRBG, seeded from the operating system.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return core::unexpected(openssl_error("Cannot generate an EC P-256 key"));
  if (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.get()) != 1 ||
      X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) {
    return core::unexpected(openssl_error("Cannot sign the certificate signing request"));
  }
  auto csr_pem = csr_pem_of(request.get());
  if (!csr_pem) return core::unexpected(std::move(csr_pem).error());
  auto private_key = pkcs8_der_of(key.get());
  if (!private_key) return core::unexpected(std::move(private_key).error());
  return GeneratedKeyPair{std::move(*csr_pem), std::move(*private_key)};
}

namespace {

// The earliest of the not-afters, folded in one at a time.
class EarliestNotAfter {
 public:
  core::Result<void> add(const X509* cert) {
    auto not_after = epoch_seconds(X509_get0_notAfter(cert));
    if (!not_after) return core::unexpected(std::move(not_after).error());
    if (!earliest_ || *not_after < *earliest_) earliest_ = *not_after;
    return {};
  }
  std::optional<SystemTime> time() const {
    if (!earliest_) return std::nullopt;
    return system_time_from_seconds(*earliest_);
  }

 private:
  std::optional<std::int64_t> earliest_;
};

core::Result<std::optional<SystemTime>> earliest_not_after_of(const ParsedKeyPair& parsed) {
  EarliestNotAfter earliest;
  for (const auto& cert : parsed.chain()) {
    if (auto added = earliest.add(cert.get()); !added) {
      return core::unexpected(std::move(added).error());
    }
  }
  return earliest.time();
}

}  // namespace

core::Result<std::optional<SystemTime>> earliest_not_after(
    const std::vector<CertificateDer>& chain) {
  EarliestNotAfter earliest;
  for (const auto& der : chain) {
    auto cert = parse_certificate(der);
    if (!cert) return core::unexpected(std::move(cert).error());
    if (auto added = earliest.add(cert->get()); !added) {
      return core::unexpected(std::move(added).error());
    }
  }
  return earliest.time();
}

bool key_pair_needs_renewal(const KeyPairCacheEntry& entry,
                            std::optional<std::uint64_t> refresh_threshold,
                            const core::Clock& clock) {
  const SystemTime now = clock.system_now();
  if (refresh_threshold) {
    // now >= expires_at - N, rearranged so that nothing overflows: due when N covers what is left.
    if (entry.expires_at <= now) return true;
    const std::uint64_t remaining = nanos_between(now, entry.expires_at);
    if (*refresh_threshold > std::numeric_limits<std::uint64_t>::max() / kNanosPerSecond) {
      return true;
    }
    return *refresh_threshold * kNanosPerSecond >= remaining;
  }
  float lifetime = 0.0F;
  if (entry.expires_at >= entry.inserted_at) {
    const std::uint64_t nanos = nanos_between(entry.inserted_at, entry.expires_at);
    lifetime = static_cast<float>(nanos / kNanosPerSecond) +
               static_cast<float>(nanos % kNanosPerSecond) / static_cast<float>(kNanosPerSecond);
  }
  const float renew_after = 0.8F * lifetime;
  // Below 2^64 ns (renew_after is at most 0.8 of the clock's whole range), so the cast is exact.
  const auto renew_after_nanos = static_cast<std::uint64_t>(
      std::round(static_cast<double>(renew_after) * static_cast<double>(kNanosPerSecond)));
  if (now <= entry.inserted_at) return false;
  return nanos_between(entry.inserted_at, now) > renew_after_nanos;
}

asio::awaitable<std::optional<KeyPairCacheEntry>> get_cached_key_pair(std::string host,
                                                                      KeyPairCache cache) {
  auto& shared = cache.cache();
  std::optional<KeyPairCacheEntry> hit;
  {
    const auto guard = co_await shared.lock.read();
    if (const auto* found = shared.map.get(host)) hit = *found;
  }
  co_return hit;
}

asio::awaitable<core::Result<void>> cache_key_pair(KeyPairCache cache, std::string host,
                                                   TlsKeyPair key_pair) {
  if (!key_pair.parsed) {
    key_pair.parsed = ParsedKeyPair::parse(key_pair.cert_chain, key_pair.private_key.get());
  }
  // A pair that did not parse is read again for the reason.
  auto expires_at = key_pair.parsed ? earliest_not_after_of(*key_pair.parsed)
                                    : earliest_not_after(key_pair.cert_chain);
  if (!expires_at) co_return core::unexpected(std::move(expires_at).error());
  if (!*expires_at) {
    co_return core::fail("No valid expiration time found for key pair or certificate chain.");
  }
  const SystemTime expiry = **expires_at;
  auto& shared = cache.cache();
  const std::size_t bytes = estimated_key_pair_bytes(host, key_pair);
  if (bytes > shared.map.bounds().max_bytes) {
    co_return core::fail(fmt::format(
        "The key pair's estimated {} bytes exceed the key-pair cache's whole bound of {} bytes",
        bytes, shared.map.bounds().max_bytes));
  }
  KESTRO_INFO(kTarget, "Caching key pair for {}, expiring at {}.", host,
              std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count());
  std::optional<std::string> warning;
  {
    const auto guard = co_await shared.lock.write();
    // Stamped under the lock, as the map stamps its own entry.
    KeyPairCacheEntry entry{std::move(key_pair), expiry, cache.clock().system_now()};
    warning =
        cache.note_evictions(shared.map.insert(std::move(host), std::move(entry), expiry, bytes));
  }
  // Written once the lock is released: other tunnels wait on it.
  if (warning) KESTRO_WARN(kTarget, "{}", *warning);
  co_return core::Result<void>();
}

asio::awaitable<core::Result<TlsKeyPair>> create_key_pair(
    std::string host, const directive::DirectiveRequest& directive_request,
    CertChainFetching& fetcher) {
  auto generated = generate_key_pair_and_csr(host);
  if (!generated) co_return core::unexpected(std::move(generated).error());
  auto chain = co_await fetcher.fetch_cert_chain_from_backend(std::move(generated->csr_pem),
                                                              directive_request);
  if (!chain) co_return core::unexpected(std::move(chain).error());
  TlsKeyPair key_pair{std::move(*chain),
                      std::make_shared<const PrivateKeyDer>(std::move(generated->private_key))};
  // Parsed here, so that the tunnel that asked for the pair presents the parse the cache keeps.
  key_pair.parsed = ParsedKeyPair::parse(key_pair.cert_chain, key_pair.private_key.get());
  co_return key_pair;
}

asio::awaitable<core::Result<TlsKeyPair>> create_key_pair(
    std::string host, const directive::DirectiveRequest& directive_request,
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client) {
  CertChainFetcher fetcher(std::move(control_plane_client));
  co_return co_await create_key_pair(std::move(host), directive_request, fetcher);
}

asio::awaitable<core::Result<TlsKeyPair>> get_or_create_key_pair(
    std::string host, const directive::DirectiveRequest& directive_request, KeyPairCache cache,
    CertChainFetching& fetcher, std::optional<std::uint64_t> refresh_threshold) {
  // Refused before the lookup: such a host is never cached, and the miss's line would mislead.
  if (auto allowed = check_certificate_host(host); !allowed) {
    co_return core::unexpected(std::move(allowed).error());
  }
  auto cached = co_await get_cached_key_pair(host, cache);
  if (!cached) {
    KESTRO_INFO(kTarget, "No cached key-pair found for {}. Trying to create a new one.", host);
    auto created = co_await create_key_pair(host, directive_request, fetcher);
    if (!created) co_return created;
    auto stored = co_await cache_key_pair(cache, host, *created);
    if (!stored) {
      KESTRO_WARN(kTarget, "Failed to cache new TLS decryption key pair for {}: {}.", host,
                  stored.error().message());
    }
    co_return created;
  }
  KESTRO_INFO(kTarget, "Cached key-pair found for {}.", host);
  if (key_pair_needs_renewal(*cached, refresh_threshold, cache.clock())) {
    co_return co_await renew_or_keep(std::move(host), directive_request, cache, fetcher,
                                     std::move(cached->value));
  }
  if (core::log::enabled(Level::Trace, kTarget)) {
    for (const auto& cert : cached->value.cert_chain) {
      KESTRO_DEBUG(kTarget, "Using cert: \n{}\n", byte_string_literal(cert));
    }
  }
  co_return std::move(cached->value);
}

asio::awaitable<core::Result<TlsKeyPair>> get_or_create_key_pair(
    std::string host, const directive::DirectiveRequest& directive_request, KeyPairCache cache,
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
    std::optional<std::uint64_t> refresh_threshold) {
  CertChainFetcher fetcher(std::move(control_plane_client));
  co_return co_await get_or_create_key_pair(std::move(host), directive_request, std::move(cache),
                                            fetcher, refresh_threshold);
}

}  // namespace kestro::proxy::tls_decryption
