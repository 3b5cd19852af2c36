#pragma once

// Key pairs and certificate chains for decrypting CONNECT tunnels (log target
// kestro_proxy::tls_decryption). The engine never signs certificates itself: for each host it makes
// an EC P-256 key and a signing request, has the control plane issue the chain, and keeps key and
// chain in a process-wide cache until the chain expires, renewing them ahead of expiry.
//
// Private keys are secrets: nothing here logs or prints one.

#include <openssl/types.h>
#include <openssl/x509.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/core/clock.hpp"
#include "kestro/core/result.hpp"
#include "kestro/directive/directive_request.hpp"
#include "kestro/proxy/tls_decryption/cert_chain_fetching.hpp"
#include "kestro/types/ttl_cache_with_purging.hpp"

namespace kestro::controlplane {
class ControlPlaneClient;
}  // namespace kestro::controlplane

namespace kestro::proxy::tls_decryption {

using SystemTime = core::Clock::SystemTime;

// A private key as PKCS#8 DER. It has no printing form, and its bytes are wiped when it goes.
class PrivateKeyDer {
 public:
  explicit PrivateKeyDer(std::vector<std::uint8_t> der) : der_(std::move(der)) {}
  ~PrivateKeyDer();
  PrivateKeyDer(const PrivateKeyDer&) = default;
  PrivateKeyDer(PrivateKeyDer&&) = default;
  PrivateKeyDer& operator=(const PrivateKeyDer&) = default;
  PrivateKeyDer& operator=(PrivateKeyDer&&) = default;

  const std::vector<std::uint8_t>& der() const { return der_; }

 private:
  std::vector<std::uint8_t> der_;
};

class ParsedKeyPair;

// The key material for one host. Copies copy the chain and share the key and its parsed form.
struct TlsKeyPair {
  // In the order of the control plane's answer, which is the order a TLS server presents them.
  std::vector<CertificateDer> cert_chain;
  std::shared_ptr<const PrivateKeyDer> private_key;
  // The same chain and key as the TLS library takes them: set from the moment the pair is cached
  // when both parse, none for a pair made elsewhere (a handshake then parses its DER forms).
  std::shared_ptr<const ParsedKeyPair> parsed = nullptr;
};

// A key pair's chain and key parsed once, shared by reference by the cache and by every tunnel
// that presents the pair, and freed with the last of them. One TLS server context serves every
// decrypted tunnel; each connection is given these (see tls::TlsDecryptor). A certificate after
// the leaf (the issuing intermediates, which every host's chain repeats) is parsed once for all
// the chains that hold the same bytes while one of them lives.
class ParsedKeyPair {
 public:
  // `chain` (leaf first) and `private_key` (PKCS#8 DER) parsed; none when the chain is empty, a
  // certificate is not one whole DER certificate or the key does not parse.
  static std::shared_ptr<const ParsedKeyPair> parse(const std::vector<CertificateDer>& chain,
                                                    const PrivateKeyDer* private_key);
  ~ParsedKeyPair();
  ParsedKeyPair(const ParsedKeyPair&) = delete;
  ParsedKeyPair& operator=(const ParsedKeyPair&) = delete;

  // The certificates in the chain's order, leaf first; never empty.
  const std::vector<std::shared_ptr<X509>>& chain() const { return chain_; }
  X509* leaf() const { return chain_.front().get(); }
  // The certificates after the leaf, in order (the stack holds no references of its own).
  STACK_OF(X509) * intermediates() const { return intermediates_; }
  EVP_PKEY* private_key() const { return private_key_; }

 private:
  ParsedKeyPair() = default;

  std::vector<std::shared_ptr<X509>> chain_;
  STACK_OF(X509) * intermediates_ = nullptr;
  EVP_PKEY* private_key_ = nullptr;
};

// A cached key pair with its expiry (the chain's earliest not-after) and the wall-clock time it
// was cached, from which the renewal point without a threshold is counted.
struct KeyPairCacheEntry {
  TlsKeyPair value;
  SystemTime expires_at;
  SystemTime inserted_at;
};

// Expired entries are swept once a day; lookups never return one before that.
inline constexpr std::chrono::seconds kKeyPairPurgeInterval{86400};

// The cache's bounds. Every tunnel to a new name makes an entry that would otherwise live as long
// as its certificate (30 days and more), so a client naming hosts under one decrypting wildcard
// directive could grow the process without end. Ten thousand names is far above the hosts a
// workload's clients reach. An entry with a P-256 leaf and one issuer keeps alive about 8 KiB (the
// parsed leaf and key, nearly 7 KiB of it, the DER forms and the map's share; the issuer's parse
// is shared), so ten thousand entries hold some 80 MiB. Its estimate counts the parse of every
// certificate, shared or not: about 14 KiB. 320 MiB of estimated bytes caps what long chains would
// make of ten thousand entries; it leaves over 32 KiB per entry, so unless chains are long the
// entry bound is reached first.
inline constexpr std::size_t kKeyPairCacheMaxEntries = 10'000;
inline constexpr std::size_t kKeyPairCacheMaxBytes = std::size_t{320} * 1024 * 1024;

// What an entry keeps alive, estimated once at its insertion: the host, the chain's certificates,
// the key with its shared holder (each at the allocator's block size), a fixed share for the map
// and the eviction order, and the parsed form of each certificate and of the key (counted for
// every certificate, though intermediates are shared). Deterministic: equal chains and keys under
// hosts of one length give one figure, whether or not the pair is parsed yet.
std::size_t estimated_key_pair_bytes(std::string_view host, const TlsKeyPair& key_pair);

// Host text (exactly as the tunnel received it) to key pair, bounded by entries and estimated
// bytes, evicting the least recently used entry (a lookup that finds it counts as a use; see
// types::TtlCache). Copies share one map, its lock, its purge task and the clock that stamps and
// expires its entries.
class KeyPairCache {
 public:
  using Map = types::TtlCacheWithPurging<std::string, KeyPairCacheEntry>;

  // An empty cache whose purge task runs on `purge_executor`.
  explicit KeyPairCache(const boost::asio::any_io_executor& purge_executor,
                        std::shared_ptr<core::Clock> clock = core::system_clock(),
                        types::TtlCacheBounds bounds = {kKeyPairCacheMaxEntries,
                                                        kKeyPairCacheMaxBytes});

  Map::Shared& cache() const { return *shared_; }
  const core::Clock& clock() const { return *clock_; }

 private:
  friend boost::asio::awaitable<core::Result<void>> cache_key_pair(KeyPairCache cache,
                                                                   std::string host,
                                                                   TlsKeyPair key_pair);

  // Notes the evictions of one insertion, under the write lock; the warning to write about them
  // once the lock is released, when one is due (at most once a second per bound, with the count
  // since the last one).
  std::optional<std::string> note_evictions(const types::TtlCacheEvictions& evicted) const;

  // Evictions by one bound since its last warning, and when that was written; guarded by the
  // map's write lock.
  struct EvictionReport {
    std::size_t evicted = 0;
    std::optional<core::Clock::SteadyTime> reported_at;
  };
  struct Reports {
    EvictionReport over_entries;
    EvictionReport over_bytes;
  };

  std::shared_ptr<core::Clock> clock_;
  std::shared_ptr<Map::Shared> shared_;
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

// Sets the bounds the process-wide cache is made with. Only before its first use: false, and no
// change, once it is made.
bool set_key_pair_cache_bounds(types::TtlCacheBounds bounds);

// A handle to the process-wide cache, made with its daily purge task on the first call.
KeyPairCache key_pair_cache();

// A new key pair and its PEM signing request ("CERTIFICATE REQUEST").
struct GeneratedKeyPair {
  std::string csr_pem;
  PrivateKeyDer private_key;
};

// Success when a certificate may be requested for `host`: an IPv4 or IPv6 address, or a host name
// (net::host_name_fault). Otherwise the error names why not: a signer must never be asked for a
// wildcard or a name no client could be checked against.
core::Result<void> check_certificate_host(std::string_view host);

// An EC P-256 key and a request signed with ecdsa-with-SHA256 for `host`: the subject is the host
// as common name when it is at most 64 bytes long and empty otherwise; the one subject alternative
// name is an IP address when the host is an IPv4 or IPv6 address, else the host as DNS name. A
// host that check_certificate_host refuses fails with its error, before any key is made.
core::Result<GeneratedKeyPair> generate_key_pair_and_csr(std::string_view host);

// The smallest not-after of the chain (so an intermediate that ends first decides), none for an
// empty chain, or the error of the first certificate that does not parse as X.509 DER. A not-after
// beyond what SystemTime can hold is clamped to its maximum.
core::Result<std::optional<SystemTime>> earliest_not_after(
    const std::vector<CertificateDer>& chain);

// With a threshold of N seconds, renewal is due from N seconds before expiry on (also when that
// point lies before what the clock can represent). Without one, it is due once more than 0.8 of
// the time between caching and expiry has passed, computed in single precision.
bool key_pair_needs_renewal(const KeyPairCacheEntry& entry,
                            std::optional<std::uint64_t> refresh_threshold,
                            const core::Clock& clock);

// The entry for exactly this host text while it has not expired. The read lock is held only for
// the lookup and the copy.
boost::asio::awaitable<std::optional<KeyPairCacheEntry>> get_cached_key_pair(std::string host,
                                                                             KeyPairCache cache);

// Caches the key pair until its chain's earliest not-after, replacing an entry of the same host
// and evicting the least recently used ones beyond the cache's bounds. A pair not yet parsed is
// parsed first (ParsedKeyPair); one that does not parse is cached without it. Fails with the
// parser's error for a certificate that does not parse, with "No valid expiration time found for
// key pair or certificate chain." for an empty chain, and for a key pair larger than the whole byte
// bound (which would otherwise empty the cache of every other entry). The write lock is held only
// for the insertion.
boost::asio::awaitable<core::Result<void>> cache_key_pair(KeyPairCache cache, std::string host,
                                                          TlsKeyPair key_pair);

// A new key pair for `host` whose chain `fetcher` obtained for its signing request, parsed when it
// parses. Nothing is cached.
boost::asio::awaitable<core::Result<TlsKeyPair>> create_key_pair(
    std::string host, const directive::DirectiveRequest& directive_request,
    CertChainFetching& fetcher);
// The same through a CertChainFetcher on `control_plane_client`.
boost::asio::awaitable<core::Result<TlsKeyPair>> create_key_pair(
    std::string host, const directive::DirectiveRequest& directive_request,
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client);

// The key pair for a tunnel to `host`: the cached one, or a new one that is then cached. A cached
// one that is due for renewal is replaced by a new one; when the renewal fails the cached one is
// used. `refresh_threshold` is in whole seconds. Fails only when no key pair was cached and
// none could be made, or at once for a host that check_certificate_host refuses. No lock is held
// across the control-plane call.
boost::asio::awaitable<core::Result<TlsKeyPair>> get_or_create_key_pair(
    std::string host, const directive::DirectiveRequest& directive_request, KeyPairCache cache,
    CertChainFetching& fetcher, std::optional<std::uint64_t> refresh_threshold);
// The same through a CertChainFetcher on `control_plane_client`: the tunnel's entry.
boost::asio::awaitable<core::Result<TlsKeyPair>> get_or_create_key_pair(
    std::string host, const directive::DirectiveRequest& directive_request, KeyPairCache cache,
    std::shared_ptr<controlplane::ControlPlaneClient> control_plane_client,
    std::optional<std::uint64_t> refresh_threshold);

}  // namespace kestro::proxy::tls_decryption
