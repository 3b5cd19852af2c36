#include "kestro/proxy/tls_decryption/key_pairs.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <limits>
#include <type_traits>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy/resolvers/resolver_test_support.hpp"
#include "kestro/testing/proxy/tls_decryption/cert_chain_fetching_mocks.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::tls_decryption {
namespace {

namespace asio = boost::asio;
using core::log::Level;
using kestro::testing::LogCapture;
using kestro::testing::run;
using kestro::testing::TestCa;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::_;
using ::testing::StrictMock;

static_assert(!std::is_abstract_v<MockCertChainFetching>, "the double overrides every operation");

constexpr std::string_view kTarget = "kestro_proxy::tls_decryption";
constexpr std::string_view kHost = "api.example.com";
constexpr hours kDay{24};

// --- OpenSSL views of what the code under test produced -----------------------------------------

struct ReqFree {
  void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

ReqPtr parse_csr(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  ReqPtr request(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return request;
}

PkeyPtr parse_pkcs8(const PrivateKeyDer& key) {
  const unsigned char* cursor = key.der().data();
  PKCS8_PRIV_KEY_INFO* info =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(key.der().size()));
  if (info == nullptr) return nullptr;
  PkeyPtr pkey(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  return pkey;
}

// The common names of the subject, in order.
std::vector<std::string> subject_common_names(X509_REQ* request) {
  std::vector<std::string> names;
  X509_NAME* subject = X509_REQ_get_subject_name(request);
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
  }
  return names;
}

// "DNS:<name>" or "IP:<bytes as hex>" for each subject alternative name the request asks for.
std::vector<std::string> alt_names(X509_REQ* request) {
  std::vector<std::string> out;
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name) continue;
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension));
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      int type = 0;
      const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
      const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<std::size_t>(ASN1_STRING_length(value)));
      if (type == GEN_DNS) {
        out.push_back("DNS:" + bytes);
      } else if (type == GEN_IPADD) {
        std::string hex;
        for (const unsigned char c : bytes) hex += fmt::format("{:02x}", c);
        out.push_back("IP:" + hex);
      } else {
        out.push_back("other");
      }
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  return out;
}

// The DER bytes of each certificate of a PEM text, read by OpenSSL's own X.509 reader.
std::vector<CertificateDer> ders_of(const std::string& pem) {
  std::vector<CertificateDer> ders;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* out = nullptr;
    const int size = i2d_X509(cert, &out);
    ders.emplace_back(out, out + size);
    OPENSSL_free(out);
    X509_free(cert);
  }
  BIO_free(bio);
  return ders;
}

// Whether the key pair's private key is the one the leaf certificate was issued for.
bool key_matches_leaf(const TlsKeyPair& pair) {
  if (pair.cert_chain.empty() || !pair.private_key) return false;
  const unsigned char* cursor = pair.cert_chain.front().data();
  X509* leaf = d2i_X509(nullptr, &cursor, static_cast<long>(pair.cert_chain.front().size()));
  const PkeyPtr key = parse_pkcs8(*pair.private_key);
  const bool same = leaf != nullptr && key && EVP_PKEY_eq(X509_get0_pubkey(leaf), key.get()) == 1;
  X509_free(leaf);
  return same;
}

// --- Keys and signing requests ------------------------------------------------------------------

TEST(GenerateKeyPairAndCsr, SubjectAndTheOneAltNameFollowTheHost) {
  const std::string host64 = std::string(52, 'a') + ".example.com";  // 64 bytes
  const std::string host65 = "b" + host64;
  ASSERT_EQ(host64.size(), 64u);
  struct Case {
    std::string host;
    std::vector<std::string> common_names;
    std::string alt_name;
  };
  const std::vector<Case> cases = {
      {host64, {host64}, "DNS:" + host64},
      {host65, {}, "DNS:" + host65},
      {"192.0.2.7", {"192.0.2.7"}, "IP:c0000207"},
      {"2001:db8::1", {"2001:db8::1"}, "IP:20010db8000000000000000000000001"},
      // The host of a CONNECT to [::1]:9443 and to [::ffff:1.2.3.4]:443.
      {"::1", {"::1"}, "IP:00000000000000000000000000000001"},
      {"::ffff:1.2.3.4", {"::ffff:1.2.3.4"}, "IP:00000000000000000000ffff01020304"},
      {std::string(kHost), {std::string(kHost)}, "DNS:api.example.com"},
      // Not a dotted quad: a name, as the client wrote it.
      {"127.1", {"127.1"}, "DNS:127.1"},
  };
  for (const auto& c : cases) {
    auto generated = generate_key_pair_and_csr(c.host);
    ASSERT_TRUE(generated) << c.host << ": " << generated.error().message();
    EXPECT_TRUE(generated->csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n")) << c.host;
    const ReqPtr request = parse_csr(generated->csr_pem);
    ASSERT_TRUE(request) << c.host;

    EXPECT_EQ(subject_common_names(request.get()), c.common_names) << c.host;
    EXPECT_EQ(alt_names(request.get()), std::vector<std::string>{c.alt_name}) << c.host;

    EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_ecdsa_with_SHA256) << c.host;
    EVP_PKEY* public_key = X509_REQ_get0_pubkey(request.get());
    ASSERT_NE(public_key, nullptr);
    EXPECT_EQ(X509_REQ_verify(request.get(), public_key), 1) << c.host;
    char group[32] = {};
    ASSERT_EQ(EVP_PKEY_get_group_name(public_key, group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1") << c.host;

    // The PKCS#8 key is the private half of the request's key.
    const PkeyPtr private_key = parse_pkcs8(generated->private_key);
    ASSERT_TRUE(private_key) << c.host;
    EXPECT_EQ(EVP_PKEY_eq(private_key.get(), public_key), 1) << c.host;
  }
}

TEST(GenerateKeyPairAndCsr, EveryCallMakesANewKey) {
  auto first = generate_key_pair_and_csr(kHost);
  auto second = generate_key_pair_and_csr(kHost);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->private_key.der(), second->private_key.der());
}

// --- Chains ------------------------------------------------------------------------------------

TEST(ReadCertificateChainPem, CertificateBlocksInOrderOtherBlocksSkipped) {
  const TestCa ca;
  const auto server = ca.issue_server();
  const std::string answer = "issued chain\n" + server.certificate_pem + server.private_key_pem +
                             ca.certificate_pem() + "\n";
  auto chain = read_certificate_chain_pem(answer);
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(*chain, ders_of(server.certificate_pem + ca.certificate_pem()));

  auto empty = read_certificate_chain_pem("no certificates here\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ReadCertificateChainPem, AMalformedBlockFailsTheWholeAnswer) {
  const TestCa ca;
  for (const std::string& broken :
       {std::string("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"),
        std::string("-----BEGIN CERTIFICATE-----\nMIIB\n")}) {
    auto chain = read_certificate_chain_pem(ca.certificate_pem() + broken);
    ASSERT_FALSE(chain) << broken;
    EXPECT_TRUE(chain.error().message().starts_with("Malformed PEM block in certificate chain: "))
        << chain.error().message();
  }
}

TEST(EarliestNotAfter, TheFirstCertificateToEndDecides) {
  const TestCa ca;  // valid for 7 days
  const auto issue = [&](long days) {
    auto generated = generate_key_pair_and_csr(kHost);
    return ders_of(ca.sign_csr(generated->csr_pem, days).chain_pem);
  };
  const auto near = [](const std::optional<SystemTime>& at, std::chrono::hours from_now) {
    const auto expected = std::chrono::system_clock::now() + from_now;
    return at && *at > expected - std::chrono::minutes(1) &&
           *at < expected + std::chrono::minutes(1);
  };

  auto leaf_first = earliest_not_after(issue(3));
  ASSERT_TRUE(leaf_first) << leaf_first.error().message();
  EXPECT_TRUE(near(*leaf_first, 3 * kDay));
  auto ca_first = earliest_not_after(issue(10));
  ASSERT_TRUE(ca_first) << ca_first.error().message();
  EXPECT_TRUE(near(*ca_first, 7 * kDay));

  auto none = earliest_not_after({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // A broken certificate anywhere fails the whole chain.
  auto chain = issue(3);
  chain.push_back(CertificateDer{0x30, 0x03, 0x02, 0x01});
  auto broken = earliest_not_after(chain);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Failed to parse certificate"))
      << broken.error().message();
}

// --- Renewal ------------------------------------------------------------------------------------

TEST(KeyPairNeedsRenewal, LifetimeRuleAndThresholdRule) {
  const SystemTime t0(seconds(1'700'000'000));
  const KeyPairCacheEntry ten_days{{}, t0 + 10 * kDay, t0};
  const KeyPairCacheEntry already_expired{{}, t0 - seconds(1), t0};
  // 100000001 s is not a single-precision number: the lifetime rounds to 1e8 s and its 0.8 to
  // exactly 8e7 s, where double precision would give 80000000.8 s.
  const KeyPairCacheEntry long_lived{{}, t0 + seconds(100'000'001), t0};
  constexpr auto kNoThreshold = std::nullopt;
  struct Case {
    const char* name;
    const KeyPairCacheEntry& entry;
    std::optional<std::uint64_t> threshold;
    nanoseconds now_after_insert;
    bool due;
  };
  const std::vector<Case> cases = {
      {"day 1 of 10", ten_days, kNoThreshold, 1 * kDay, false},
      {"exactly at day 8", ten_days, kNoThreshold, 8 * kDay, false},
      {"just after day 8", ten_days, kNoThreshold, 8 * kDay + nanoseconds(1), true},
      {"single precision", long_lived, kNoThreshold, seconds(80'000'000) + nanoseconds(1), true},
      {"no lifetime, at insertion", already_expired, kNoThreshold, nanoseconds(0), false},
      {"no lifetime, after insertion", already_expired, kNoThreshold, nanoseconds(1), true},
      {"threshold, day 9 minus 1 ns", ten_days, 86400, 9 * kDay - nanoseconds(1), false},
      {"threshold, day 9", ten_days, 86400, 9 * kDay, true},
      {"threshold beyond the validity", ten_days, 11 * 86400, nanoseconds(0), true},
      {"threshold beyond the clock", ten_days, std::numeric_limits<std::uint64_t>::max(),
       nanoseconds(0), true},
      {"zero threshold before expiry", ten_days, 0, 10 * kDay - nanoseconds(1), false},
      {"zero threshold at expiry", ten_days, 0, 10 * kDay, true},
  };
  for (const auto& c : cases) {
    core::ManualClock clock(t0);
    clock.set_system(t0 + c.now_after_insert);
    EXPECT_EQ(key_pair_needs_renewal(c.entry, c.threshold, clock), c.due) << c.name;
  }
}

// --- The cache and get_or_create_key_pair -------------------------------------------------------

asio::awaitable<CertChainResult> ready(CertChainResult result) { co_return result; }

// The purge task is never run (its io_context is not): tests stand on expiry boundaries through
// the clock themselves. The clock starts at the real time because the test CA's certificates do.
class KeyPairCacheTest : public ::testing::Test {
 protected:
  // A chain of the leaf alone, valid for `days`, issued for a request of `host`.
  TlsKeyPair issued(std::string_view host, long days) {
    auto generated = generate_key_pair_and_csr(host);
    EXPECT_TRUE(generated);
    return {ders_of(ca_.sign_csr(generated->csr_pem, days).certificate_pem),
            std::make_shared<const PrivateKeyDer>(std::move(generated->private_key))};
  }

  // The fetcher answers with a leaf valid for `days` that the test CA issued for the request.
  auto signs_for(long days) {
    return [this, days](std::string csr_pem, const directive::DirectiveRequest&) {
      return ready(ders_of(ca_.sign_csr(csr_pem, days).certificate_pem));
    };
  }
  static auto fails_with(std::string text) {
    return
        [text](std::string, const directive::DirectiveRequest&) { return ready(core::fail(text)); };
  }
  static auto answers(std::vector<CertificateDer> chain) {
    return [chain](std::string, const directive::DirectiveRequest&) { return ready(chain); };
  }

  core::Result<TlsKeyPair> get(std::string host, std::optional<std::uint64_t> threshold = {}) {
    return run(get_or_create_key_pair(std::move(host), request_, cache_, fetcher_, threshold));
  }
  std::optional<KeyPairCacheEntry> cached(std::string host) {
    return run(get_cached_key_pair(std::move(host), cache_));
  }

  TestCa ca_;
  std::shared_ptr<core::ManualClock> clock_ =
      std::make_shared<core::ManualClock>(std::chrono::system_clock::now());
  asio::io_context purge_io_;
  KeyPairCache cache_{purge_io_.get_executor(), clock_};
  StrictMock<MockCertChainFetching> fetcher_;
  directive::DirectiveRequest request_ =
      proxy::resolvers::testing::request_for(std::string(kHost), "10.0.0.5", 50000);
};

TEST_F(KeyPairCacheTest, EntriesAreKeyedByTheExactHostAndEndAtTheEarliestNotAfter) {
  ASSERT_TRUE(run(cache_key_pair(cache_, std::string(kHost), issued(kHost, 10))));
  const auto entry = cached(std::string(kHost));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->inserted_at, clock_->system_now());
  EXPECT_EQ(entry->expires_at, *earliest_not_after(entry->value.cert_chain).value());

  EXPECT_FALSE(cached("API.example.com"));
  EXPECT_FALSE(cached("api.example.com:443"));

  clock_->set_system(entry->expires_at - nanoseconds(1));
  EXPECT_TRUE(cached(std::string(kHost)));
  clock_->set_system(entry->expires_at);
  EXPECT_FALSE(cached(std::string(kHost)));
}

TEST_F(KeyPairCacheTest, ChainsWithoutAnExpiryAreNotCached) {
  auto empty = run(cache_key_pair(cache_, "a.example", TlsKeyPair{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "No valid expiration time found for key pair or certificate chain.");
  auto garbage =
      run(cache_key_pair(cache_, "b.example", TlsKeyPair{{CertificateDer{1, 2, 3}}, {}}));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("Failed to parse certificate"));
  EXPECT_FALSE(cached("a.example"));
  EXPECT_FALSE(cached("b.example"));
}

TEST_F(KeyPairCacheTest, AMissCreatesAndCachesAndLaterTunnelsShareTheKeyPair) {
  EXPECT_CALL(fetcher_, fetch_cert_chain_from_backend(_, _)).WillOnce(signs_for(10));
  const LogCapture logs;

  auto first = get(std::string(kHost));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(key_matches_leaf(*first));
  auto second = get(std::string(kHost));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->private_key, first->private_key);  // one key, shared
  EXPECT_EQ(second->cert_chain, first->cert_chain);

  const auto records = logs.records_for(kTarget);
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(records[0].message,
            "No cached key-pair found for api.example.com. Trying to create a new one.");
  const auto expiry = std::chrono::duration_cast<seconds>(
      cached(std::string(kHost))->expires_at.time_since_epoch());
  EXPECT_EQ(records[1].message,
            fmt::format("Caching key pair for api.example.com, expiring at {}.", expiry.count()));
  EXPECT_EQ(records[2].message, "Cached key-pair found for api.example.com.");
  // Trace is on for the capture: the cached chain is shown, each certificate as a byte string.
  EXPECT_EQ(records[3].level, Level::Debug);
  EXPECT_TRUE(records[3].message.starts_with("Using cert: \nb\"0\\x82")) << records[3].message;
  EXPECT_TRUE(records[3].message.ends_with("\"\n"));
  for (const auto& record : records) {
    EXPECT_EQ(record.message.find("PRIVATE KEY"), std::string::npos) << record.message;
  }
}

TEST_F(KeyPairCacheTest, HostsDifferingInCaseGetTheirOwnKeyPairs) {
  EXPECT_CALL(fetcher_, fetch_cert_chain_from_backend(_, _)).Times(2).WillRepeatedly(signs_for(10));
  auto lower = get("api.example.com");
  auto upper = get("API.EXAMPLE.COM");
  ASSERT_TRUE(lower && upper);
  EXPECT_NE(lower->private_key->der(), upper->private_key->der());
}

TEST_F(KeyPairCacheTest, RenewalAfterEightOfTenDaysAndItsFailures) {
  ::testing::InSequence in_order;
  EXPECT_CALL(fetcher_, fetch_cert_chain_from_backend(_, _)).WillOnce(signs_for(10));
  auto original = get(std::string(kHost));
  ASSERT_TRUE(original);

  // The not-after has whole seconds, so the exact boundary is left to the renewal table: an hour
  // before day 8 the cached pair is used, an hour after it is renewed.
  clock_->advance(8 * kDay - hours(1));
  auto still = get(std::string(kHost));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->private_key, original->private_key);

  // The control plane fails the renewal and the tunnel goes on with the cached pair.
  clock_->advance(hours(2));
  EXPECT_CALL(fetcher_, fetch_cert_chain_from_backend(_, _)).WillOnce(fails_with("refused"));
  {
    const LogCapture logs;
    auto kept = get(std::string(kHost));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->private_key, original->private_key);
    EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                              "Unable to proactively renew TLS decryption key pair: refused. Using "
                              "the cached key pair."));
  }

  // A renewed chain that cannot be cached is used for this tunnel; the old entry stays.
  EXPECT_CALL(fetcher_, fetch_cert_chain_from_backend(_, _))
      .WillOnce(answers({CertificateDer{0x30, 0x00}}));
  {
    const LogCapture logs;
    auto uncached = get(std::string(kHost));
    ASSERT_TRUE(uncached);
    EXPECT_NE(uncached->private_key, original->private_key);
    EXPECT_EQ(cached(std::string(kHost))->value.private_key, original->private_key);
    const auto warnings = logs.records_for(kTarget);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const auto& r) {
      return r.level == Level::Warn &&
             r.message.starts_with(
                 "Failed to cache proactively refreshed TLS decryption key pair "
                 "for api.example.com: Failed to parse certificate");
    }));
  }

  // A renewal that succeeds replaces the entry, and the next tunnel takes it from the cache.
  EXPECT_CALL(fetcher_, fetch_cert_chain_from_backend(_, _)).WillOnce(signs_for(10));
  auto renewed = get(std::string(kHost));
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->private_key, original->private_key);
  EXPECT_TRUE(key_matches_leaf(*renewed));
  auto next = get(std::string(kHost));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->private_key, renewed->private_key);
}

TEST_F(KeyPairCacheTest, AThresholdRenewsFromThatLongBeforeTheEarliestNotAfter) {
  EXPECT_CALL(fetcher_, fetch_cert_chain_from_backend(_, _)).Times(2).WillRepeatedly(signs_for(10));
  auto original = get(std::string(kHost));
  ASSERT_TRUE(original);
  const SystemTime expires_at = cached(std::string(kHost))->expires_at;

  clock_->set_system(expires_at - seconds(86400) - nanoseconds(1));
  EXPECT_EQ(get(std::string(kHost), 86400)->private_key, original->private_key);
  clock_->set_system(expires_at - seconds(86400));
  EXPECT_NE(get(std::string(kHost), 86400)->private_key, original->private_key);
}

TEST_F(KeyPairCacheTest, WithoutACachedPairFailuresReachTheTunnel) {
  // The control plane fails: nothing is cached, and the next tunnel asks again.
  EXPECT_CALL(fetcher_, fetch_cert_chain_from_backend(_, _))
      .Times(2)
      .WillRepeatedly(fails_with("Kestro: Internal error occurred. gRPC status unavailable."));
  for (int i = 0; i < 2; ++i) {
    auto failed = get(std::string(kHost));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "Kestro: Internal error occurred. gRPC status unavailable.");
  }
  ::testing::Mock::VerifyAndClearExpectations(&fetcher_);

  // An answer without certificates is a key pair all the same, though it cannot be cached.
  EXPECT_CALL(fetcher_, fetch_cert_chain_from_backend(_, _)).WillOnce(answers({}));
  const LogCapture logs;
  auto empty = get(std::string(kHost));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->cert_chain.empty());
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                            "Failed to cache new TLS decryption key pair for api.example.com: No "
                            "valid expiration time found for key pair or certificate chain.."));
  EXPECT_FALSE(cached(std::string(kHost)));
}

// The parse is the costly part of presenting a pair: made once with the pair, kept by the cache
// and shared by every tunnel that takes the pair from it.
TEST_F(KeyPairCacheTest, TheNewPairIsParsedOnceAndItsTunnelsShareTheParse) {
  EXPECT_CALL(fetcher_, fetch_cert_chain_from_backend(_, _)).WillOnce(signs_for(10));
  auto first = get(std::string(kHost));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->parsed);
  EXPECT_EQ(first->parsed->chain().size(), first->cert_chain.size());
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(first->parsed->leaf()), first->parsed->private_key()), 1);
  EXPECT_EQ(get(std::string(kHost))->parsed, first->parsed);
  EXPECT_EQ(cached(std::string(kHost))->value.parsed, first->parsed);
}

// A pair that does not parse is cached as before, without a parse: its tunnels' handshakes give
// the reason.
TEST_F(KeyPairCacheTest, APairCachedWithoutItsParseGetsOneAndOneWhoseKeyDoesNotParseGetsNone) {
  TlsKeyPair good = issued("a.test", 10);
  ASSERT_FALSE(good.parsed);
  TlsKeyPair broken = issued("b.test", 10);
  broken.private_key = std::make_shared<const PrivateKeyDer>(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(run(cache_key_pair(cache_, "a.test", good)));
  ASSERT_TRUE(run(cache_key_pair(cache_, "b.test", broken)));
  const auto a = cached("a.test");
  ASSERT_TRUE(a && a->value.parsed);
  EXPECT_EQ(a->value.private_key, good.private_key);
  const auto b = cached("b.test");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->value.parsed);
}

// --- The bound ----------------------------------------------------------------------------------

TEST_F(KeyPairCacheTest, TheEntryBoundEvictsTheLeastRecentlyUsedAndALookupCountsAsAUse) {
  const KeyPairCache cache(purge_io_.get_executor(), clock_, {3, kKeyPairCacheMaxBytes});
  const auto store = [&](const std::string& host) {
    auto stored = run(cache_key_pair(cache, host, issued(host, 10)));
    ASSERT_TRUE(stored) << host << ": " << stored.error().message();
  };
  const auto present = [&] {
    std::vector<std::string> hosts;
    for (const char* host : {"a.test", "b.test", "c.test", "d.test", "e.test", "f.test"}) {
      if (run(get_cached_key_pair(host, cache))) hosts.emplace_back(host);
    }
    return hosts;
  };
  const auto warnings = [](const LogCapture& logs) {
    std::vector<std::string> lines;
    for (const auto& record : logs.records_for(kTarget)) {
      if (record.level == Level::Warn) lines.push_back(record.message);
    }
    return lines;
  };
  const LogCapture logs;
  store("a.test");
  store("b.test");
  store("c.test");
  // a is read after c was cached: b is the least recently used when d comes.
  ASSERT_TRUE(run(get_cached_key_pair("a.test", cache)));
  store("d.test");
  EXPECT_EQ(cache.cache().map.len(), 3u);
  EXPECT_EQ(warnings(logs), std::vector<std::string>{
                                "The key-pair cache is at its bound of 3 entries: 1 least recently "
                                "used entries evicted since the last such warning"});
  // Within the second no further line; the next one counts what went in between.
  store("e.test");
  EXPECT_EQ(warnings(logs).size(), 1u);
  clock_->advance(seconds(1));
  store("f.test");
  const std::vector<std::string> expected = {"d.test", "e.test", "f.test"};
  EXPECT_EQ(present(), expected);
  ASSERT_EQ(warnings(logs).size(), 2u);
  EXPECT_EQ(warnings(logs)[1],
            "The key-pair cache is at its bound of 3 entries: 2 least recently used entries "
            "evicted since the last such warning");
}

TEST_F(KeyPairCacheTest, TunnelsToAHostKeepItsPairWhileAnEvictedHostIsSignedAgain) {
  const KeyPairCache cache(purge_io_.get_executor(), clock_, {2, kKeyPairCacheMaxBytes});
  // a, b, c and b again: a's second tunnel keeps a in the cache, so c evicts b.
  EXPECT_CALL(fetcher_, fetch_cert_chain_from_backend(_, _)).Times(4).WillRepeatedly(signs_for(10));
  const auto tunnel = [&](std::string host) {
    auto pair = run(get_or_create_key_pair(host, request_, cache, fetcher_, std::nullopt));
    EXPECT_TRUE(pair) << host;
    return pair ? pair->private_key : nullptr;
  };
  const auto a = tunnel("a.test");
  tunnel("b.test");
  EXPECT_EQ(tunnel("a.test"), a);
  tunnel("c.test");
  EXPECT_EQ(tunnel("a.test"), a);
  tunnel("b.test");
  EXPECT_EQ(cache.cache().map.len(), 2u);
}

TEST_F(KeyPairCacheTest, TheByteBoundEvictsByEstimateAndRefusesAPairLargerThanItAll) {
  const TlsKeyPair pair = issued("a.test", 10);
  const std::size_t each = estimated_key_pair_bytes("a.test", pair);
  std::size_t held = pair.private_key->der().size();
  for (const auto& certificate : pair.cert_chain) held += certificate.size();
  EXPECT_GE(each, held);
  // Room for two and a half: the third pair of the same size evicts the first.
  const KeyPairCache cache(purge_io_.get_executor(), clock_, {100, each * 5 / 2});
  const LogCapture logs;
  for (const char* host : {"a.test", "b.test", "c.test"}) {
    ASSERT_TRUE(run(cache_key_pair(cache, host, pair))) << host;
  }
  EXPECT_EQ(cache.cache().map.len(), 2u);
  EXPECT_EQ(cache.cache().map.bytes(), 2 * each);
  EXPECT_FALSE(run(get_cached_key_pair("a.test", cache)));
  EXPECT_TRUE(logs.contains(Level::Warn, kTarget,
                            fmt::format("The key-pair cache is at its bound of {} estimated bytes: "
                                        "1 least recently used entries evicted since the last "
                                        "such warning",
                                        each * 5 / 2)));

  // A chain of valid certificates too long for the whole bound is not cached, and costs the
  // cache nothing.
  TlsKeyPair long_chain = pair;
  long_chain.cert_chain.assign(3 * each / pair.cert_chain.front().size() + 1,
                               pair.cert_chain.front());
  auto refused = run(cache_key_pair(cache, "z.test", long_chain));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("The key pair's estimated "))
      << refused.error().message();
  EXPECT_EQ(cache.cache().map.len(), 2u);
  EXPECT_TRUE(run(get_cached_key_pair("b.test", cache)));
  EXPECT_TRUE(run(get_cached_key_pair("c.test", cache)));
}

TEST(KeyPairCacheHandle, EveryCallSharesTheOneProcessWideCacheMadeWithItsBounds) {
  const auto first = key_pair_cache();
  const auto second = key_pair_cache();
  EXPECT_EQ(&first.cache(), &second.cache());
  EXPECT_EQ(first.cache().map.bounds().max_entries, kKeyPairCacheMaxEntries);
  EXPECT_EQ(first.cache().map.bounds().max_bytes, kKeyPairCacheMaxBytes);
  // Once made, its bounds stay.
  EXPECT_FALSE(set_key_pair_cache_bounds({1, 1}));
  EXPECT_EQ(key_pair_cache().cache().map.bounds().max_entries, kKeyPairCacheMaxEntries);
}

// --- Through the control plane ------------------------------------------------------------------

using kestro::testing::controlplane::Answer;
using kestro::testing::controlplane::FakeControlPlane;
using kestro::testing::controlplane::RecordedCall;

Answer chain_answer(std::string chain) {
  kestro::CertificateResponse response;
  response.set_certificate_chain(std::move(chain));
  return Answer::reply(response);
}

// The in-process control plane reached through the production client over the process-wide
// connection record. Unless a test scripts another answer, it signs each request with the test
// CA and answers the leaf followed by the CA.
class CertificateFromControlPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto token =
        kestro::testing::controlplane::sign_test_token("https://id.example.test", "t", 3600);
    run(proxy::resolvers::testing::store_transport(
        std::make_shared<controlplane::connection::BearerTokenInjector>(
            controlplane::open_cusp_commander_channel(::kestro::testing::test_runtime().executor(),
                                                      fake_.address(), nullptr),
            controlplane::connection::fixed_token_manager(token))));
  }
  void TearDown() override { run(proxy::resolvers::testing::store_transport(nullptr)); }

  FakeControlPlane::Options signing_options() {
    FakeControlPlane::Options options;
    options.responder = [this](const RecordedCall& call) -> std::optional<Answer> {
      if (call.method != "GetCertificate" || !signing_) return std::nullopt;
      const auto request = call.request_as<kestro::CertificateRequest>();
      return chain_answer(ca_.sign_csr(request.certificate_signing_request(), 10).chain_pem);
    };
    return options;
  }

  core::Result<TlsKeyPair> get(std::string host) {
    return run(get_or_create_key_pair(std::move(host), request_, cache_, fetcher_, std::nullopt));
  }
  CertChainResult fetch(std::string csr_pem) {
    return run(fetcher_.fetch_cert_chain_from_backend(std::move(csr_pem), request_));
  }

  static constexpr std::string_view kToken = "sentinel-identity-token-6f1d2c";
  TestCa ca_;
  std::atomic<bool> signing_{true};
  FakeControlPlane fake_{signing_options()};
  proxy::resolvers::testing::FixedAssessments gathering_{
      proxy::resolvers::testing::sample_assessments(std::string(kToken))};
  CertChainFetcher fetcher_{controlplane::make_grpc_control_plane_client(), gathering_.gathering()};
  std::shared_ptr<core::ManualClock> clock_ =
      std::make_shared<core::ManualClock>(std::chrono::system_clock::now());
  asio::io_context purge_io_;
  KeyPairCache cache_{purge_io_.get_executor(), clock_};
  directive::DirectiveRequest request_ =
      proxy::resolvers::testing::request_for(std::string(kHost), "10.0.0.5", 50000);
};

TEST_F(CertificateFromControlPlane, TheSignedChainIsUsedAndCachedAfterOneCall) {
  auto first = get(std::string(kHost));
  ASSERT_TRUE(first) << first.error().message();
  auto second = get(std::string(kHost));
  ASSERT_TRUE(second);

  const auto calls = fake_.calls("GetCertificate");
  ASSERT_EQ(calls.size(), 1u);
  const auto sent = calls[0].request_as<kestro::CertificateRequest>();
  // The same documents, in the same roles, as a directive request for this client.
  const auto assessments = proxy::resolvers::testing::sample_assessments(std::string(kToken));
  EXPECT_EQ(sent.client_request(), directive::directive_request_to_json(request_));
  EXPECT_EQ(sent.workload_assessment(), assessments.workload_assessment_json());
  EXPECT_EQ(sent.agent_assessment(), assessments.agent_assessment_json());
  EXPECT_TRUE(
      sent.certificate_signing_request().starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  ASSERT_EQ(gathering_.asked().size(), 1u);
  EXPECT_EQ(gathering_.asked()[0],
            asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.5"), 50000));

  // Leaf then CA, as answered; the key is the one the leaf was issued for.
  const auto issued = ders_of(ca_.certificate_pem());
  ASSERT_EQ(first->cert_chain.size(), 2u);
  EXPECT_EQ(first->cert_chain[1], issued[0]);
  EXPECT_TRUE(key_matches_leaf(*first));
  EXPECT_EQ(second->private_key, first->private_key);
}

TEST_F(CertificateFromControlPlane, OnlyAddressesAndHostNamesAreEverSentForSigning) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  std::string name311;
  for (int i = 0; i < 5; ++i) name311 += std::string(60, 'x') + ".";
  name311 += "a.test";
  ASSERT_EQ(name311.size(), 311u);
  const std::string kEmptyLabel = "a label is empty";
  const std::string kOtherCharacter =
      "the name holds a character other than ASCII letters, digits, '-' and '.'";
  struct Case {
    std::string host;
    std::string fault;  // empty: signed
  };
  const std::vector<Case> cases = {
      {"*.names.test", "a label holds a wildcard ('*')"},
      {"*", "a label holds a wildcard ('*')"},
      {"a*.names.test", "a label holds a wildcard ('*')"},
      {"e..names.test", kEmptyLabel},
      {".names.test", kEmptyLabel},
      {"names.test.", kEmptyLabel},
      {".", kEmptyLabel},
      {"", "the name is empty"},
      {std::string(64, 'a') + ".test", "a label is longer than 63 bytes"},
      {name253 + "b", "the name is longer than 253 bytes"},
      {name311, "the name is longer than 253 bytes"},
      {"-a.test", "a label begins or ends with '-'"},
      {"a-.test", "a label begins or ends with '-'"},
      {"b\xc3\xbc"
       "cher.example",
       kOtherCharacter},
      {"a_b.test", kOtherCharacter},
      {"a b.test", kOtherCharacter},
      {std::string("a\0b.test", 8), kOtherCharacter},
      {"[::1]", kOtherCharacter},
      {"names.test:443", kOtherCharacter},
      {"fe80::1%eth0", kOtherCharacter},
      {"192.0.2.7", ""},
      {"::1", ""},
      {"2001:db8::1", ""},
      {"::ffff:1.2.3.4", ""},
      {"xn--bcher-kva.example", ""},
      {"API.Names.TEST", ""},
      {"localhost", ""},
      {label63 + ".test", ""},
      {name253, ""},
  };
  const LogCapture logs;
  std::size_t signed_hosts = 0;
  for (const auto& c : cases) {
    auto pair = get(c.host);
    if (c.fault.empty()) {
      ++signed_hosts;
      ASSERT_TRUE(pair) << c.host << ": " << pair.error().message();
      EXPECT_TRUE(key_matches_leaf(*pair)) << c.host;
      continue;
    }
    const std::string refusal =
        "Refusing to request a certificate for a host that is not a valid host name: " + c.fault;
    ASSERT_FALSE(pair) << c.host;
    EXPECT_EQ(pair.error().message(), refusal) << c.host;
    // Nor does anything else make a key or a request for it.
    auto generated = generate_key_pair_and_csr(c.host);
    ASSERT_FALSE(generated) << c.host;
    EXPECT_EQ(generated.error().message(), refusal) << c.host;
  }
  // One certificate request, one assessment and one miss per signed host; none for the others.
  EXPECT_EQ(fake_.calls("GetCertificate").size(), signed_hosts);
  EXPECT_EQ(gathering_.asked().size(), signed_hosts);
  std::size_t misses = 0;
  for (const auto& record : logs.records_for(kTarget)) {
    misses += record.message.starts_with("No cached key-pair found for ") ? 1 : 0;
  }
  EXPECT_EQ(misses, signed_hosts);
}

TEST_F(CertificateFromControlPlane, AnswersThatAreNotAChain) {
  signing_ = false;
  auto csr = generate_key_pair_and_csr(kHost);
  ASSERT_TRUE(csr);

  fake_.answer("GetCertificate", Answer::failure(grpc::StatusCode::UNAVAILABLE, "down"));
  auto refused = fetch(csr->csr_pem);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message().starts_with("Kestro: Internal error occurred. gRPC status "))
      << refused.error().message();

  fake_.answer("GetCertificate",
               chain_answer("-----BEGIN CERTIFICATE-----\n%%%\n-----END CERTIFICATE-----\n"));
  auto malformed = fetch(csr->csr_pem);
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(
      malformed.error().message().starts_with("Malformed PEM block in certificate chain: "));

  fake_.answer("GetCertificate", chain_answer(""));
  auto empty = fetch(csr->csr_pem);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kestro::proxy::tls_decryption
