// Roots indexed from a bundle and parsed when a verification first looks them up.

#include "kestro/net/lazy_roots.hpp"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kestro/testing/net/test_ca.hpp"

namespace kestro::net {
namespace {

using testing::TestCa;

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

X509Ptr read_certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

StorePtr store_with(const std::string& bundle) {
  auto roots = LazyRoots::index(bundle);
  EXPECT_TRUE(roots.has_value()) << roots.error().message();
  StorePtr store(X509_STORE_new());
  if (roots) {
    EXPECT_TRUE((*roots)->attach(store.get()).has_value());
  }
  return store;
}

// Whether `leaf` verifies for a TLS server against `store`.
bool verifies(X509_STORE* store, X509* leaf) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  return ok;
}

int objects_in(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

TEST(LazyRoots, ParsesOnlyTheRootsAVerificationLooksUp) {
  std::vector<TestCa> cas;
  std::string bundle = "Some text before the first block\n";
  for (int i = 0; i < 12; ++i) {
    cas.emplace_back("Bundle CA " + std::to_string(i));
    bundle += cas.back().certificate_pem();
  }
  // Blocks of other kinds are skipped.
  bundle += "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto roots = LazyRoots::index(bundle);
  ASSERT_TRUE(roots.has_value()) << roots.error().message();
  EXPECT_EQ((*roots)->size(), 12u);

  StorePtr store(X509_STORE_new());
  ASSERT_TRUE((*roots)->attach(store.get()).has_value());
  EXPECT_EQ(objects_in(store.get()), 0);
  auto leaf = read_certificate(cas[7].issue_server().certificate_pem);
  EXPECT_TRUE(verifies(store.get(), leaf.get()));
  EXPECT_EQ(objects_in(store.get()), 1);
  EXPECT_TRUE(verifies(store.get(), leaf.get()));
  EXPECT_EQ(objects_in(store.get()), 1);

  // A stranger's leaf finds no root, and parses none.
  TestCa stranger("Stranger CA");
  EXPECT_FALSE(
      verifies(store.get(), read_certificate(stranger.issue_server().certificate_pem).get()));
  EXPECT_EQ(objects_in(store.get()), 1);

  // Another store shares the index and the parsed roots.
  StorePtr other(X509_STORE_new());
  ASSERT_TRUE((*roots)->attach(other.get()).has_value());
  roots->reset();
  EXPECT_TRUE(verifies(other.get(), read_certificate(cas[2].issue_server().certificate_pem).get()));
  EXPECT_TRUE(verifies(store.get(), read_certificate(cas[2].issue_server().certificate_pem).get()));
  EXPECT_EQ(objects_in(store.get()), 2);
}

TEST(LazyRoots, ReadsTheTextsOpenSslReadsAndRefusesTheOnesItRefuses) {
  TestCa ca("Kestro Root");
  const std::string pem = ca.certificate_pem();
  const auto leaf = read_certificate(ca.issue_server().certificate_pem);
  std::string crlf;
  for (const char c : pem) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string rejected = pem;
  {
    // The same root as a "TRUSTED CERTIFICATE" block whose trust settings reject it for servers:
    // they must come with it when it is parsed late.
    auto cert = read_certificate(pem);
    X509_add1_reject_object(cert.get(), OBJ_nid2obj(NID_server_auth));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_AUX(bio, cert.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    rejected.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
  }
  ASSERT_NE(rejected.find("TRUSTED CERTIFICATE"), std::string::npos);
  std::string with_header = pem;
  with_header.insert(with_header.find('\n') + 1, "Comment: a header line\n\n");

  struct Case {
    const char* name;
    std::string text;
    std::size_t roots;
    bool verified;
  };
  const Case readable[] = {
      {"plain", pem, 1, true},
      {"CRLF line ends", crlf, 1, true},
      {"rejected for servers", rejected, 1, false},
      {"no block at all", "not a certificate", 0, false},
      {"empty", "", 0, false},
  };
  for (const auto& c : readable) {
    SCOPED_TRACE(c.name);
    auto roots = LazyRoots::index(c.text);
    ASSERT_TRUE(roots.has_value()) << roots.error().message();
    EXPECT_EQ((*roots)->size(), c.roots);
    StorePtr store(X509_STORE_new());
    ASSERT_TRUE((*roots)->attach(store.get()).has_value());
    EXPECT_EQ(verifies(store.get(), leaf.get()), c.verified);
    // Found and parsed, whether or not its trust settings let it verify.
    EXPECT_EQ(objects_in(store.get()), static_cast<int>(c.roots));
  }

  std::string bad_base64 = pem;
  bad_base64[bad_base64.find('\n') + 5] = '*';
  std::string unterminated = pem.substr(0, pem.find("-----END"));
  std::string not_a_certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Headers are read by OpenSSL, which takes none but an encryption's.
  for (const auto& text :
       {bad_base64, unterminated, not_a_certificate, pem + unterminated, with_header}) {
    auto roots = LazyRoots::index(text);
    ASSERT_FALSE(roots.has_value()) << text;
    EXPECT_EQ(roots.error().message().rfind("invalid PEM certificate: ", 0), 0u)
        << roots.error().message();
  }
}

NamePtr name_of(const std::vector<std::pair<int, std::string>>& entries, int type) {
  NamePtr name(X509_NAME_new());
  for (const auto& [nid, value] : entries) {
    X509_NAME_add_entry_by_NID(name.get(), nid, type,
                               reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  }
  return name;
}

std::optional<std::string> key_of(X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(X509_NAME_get0_der(name, &der, &size), 1);
  return lazy_roots_name_key(std::string_view(reinterpret_cast<const char*>(der), size));
}

TEST(LazyRoots, NamesOpenSslTakesAsEqualShareAKey) {
  const int printable = V_ASN1_PRINTABLESTRING;
  const int utf8 = MBSTRING_UTF8;
  const int bmp = V_ASN1_BMPSTRING;
  struct Case {
    const char* name;
    NamePtr a;
    NamePtr b;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"case and spaces",
       name_of({{NID_organizationName, "Kestro  Labs"}, {NID_commonName, "Root A"}}, printable),
       name_of({{NID_organizationName, " kestro labs "}, {NID_commonName, "ROOT a"}}, utf8)});
  cases.push_back({"BMP against UTF-8", name_of({{NID_commonName, "Root B"}}, bmp),
                   name_of({{NID_commonName, "root b"}}, utf8)});
  cases.push_back({"non-ASCII", name_of({{NID_commonName, "R\xc3\xa9seau Racine"}}, utf8),
                   name_of({{NID_commonName, "r\xc3\xa9SEAU  racine"}}, utf8)});
  {
    // Two members in one relative name (set -1 adds to the last one).
    auto one = name_of({{NID_countryName, "US"}}, printable);
    auto two = name_of({{NID_countryName, "us"}}, utf8);
    X509_NAME_add_entry_by_NID(one.get(), NID_organizationName, printable,
                               reinterpret_cast<const unsigned char*>("Kestro Labs"), -1, -1, -1);
    X509_NAME_add_entry_by_NID(two.get(), NID_organizationName, utf8,
                               reinterpret_cast<const unsigned char*>("KESTRO labs"), -1, -1, -1);
    ASSERT_EQ(X509_NAME_entry_count(one.get()), 2);
    ASSERT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(one.get(), 1)), 0);
    cases.push_back({"one relative name of two members", std::move(one), std::move(two)});
  }
  cases.push_back({"different words", name_of({{NID_commonName, "Root A"}}, utf8),
                   name_of({{NID_commonName, "Root B"}}, utf8)});
  cases.push_back({"another attribute", name_of({{NID_commonName, "Root A"}}, utf8),
                   name_of({{NID_organizationName, "Root A"}}, utf8)});
  cases.push_back({"punctuation only apart", name_of({{NID_commonName, "Root-A"}}, utf8),
                   name_of({{NID_commonName, "Root A"}}, utf8)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = key_of(c.a.get());
    const auto b = key_of(c.b.get());
    ASSERT_TRUE(a && b);
    const bool equal = X509_NAME_cmp(c.a.get(), c.b.get()) == 0;
    // Equal names must share a key; unequal ones may (they are then compared in full).
    if (equal) {
      EXPECT_EQ(*a, *b);
    }
    if (std::string(c.name) == "one relative name of two members") {
      EXPECT_TRUE(equal);
    }
    if (std::string(c.name) == "different words" || std::string(c.name) == "another attribute") {
      EXPECT_FALSE(equal);
      EXPECT_NE(*a, *b);
    }
  }
  EXPECT_FALSE(lazy_roots_name_key("\x30\x03\x31\x01").has_value());
  EXPECT_EQ(lazy_roots_name_key(std::string_view("\x30\x00", 2)), std::string());
}

// A certificate with `subject`, issued under `issuer` and signed by `signer`.
X509Ptr make_certificate(X509_NAME* subject, X509_NAME* issuer, EVP_PKEY* key, EVP_PKEY* signer,
                         bool ca) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer);
  X509_set_pubkey(cert.get(), key);
  if (ca) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), signer, EVP_sha256());
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

TEST(LazyRoots, FindsARootNamedInAnotherEncodingByTheLeaf) {
  KeyPtr root_key(EVP_EC_gen("P-256"));
  KeyPtr leaf_key(EVP_EC_gen("P-256"));
  auto root_name = name_of({{NID_organizationName, "Kestro Labs"}, {NID_commonName, "Old Root"}},
                           V_ASN1_PRINTABLESTRING);
  auto issuer_as_leaf_names_it = name_of(
      {{NID_organizationName, "kestro  LABS"}, {NID_commonName, "old root"}}, MBSTRING_UTF8);
  auto leaf_name = name_of({{NID_commonName, "leaf"}}, MBSTRING_UTF8);
  ASSERT_EQ(X509_NAME_cmp(root_name.get(), issuer_as_leaf_names_it.get()), 0);
  auto root =
      make_certificate(root_name.get(), root_name.get(), root_key.get(), root_key.get(), true);
  auto leaf = make_certificate(leaf_name.get(), issuer_as_leaf_names_it.get(), leaf_key.get(),
                               root_key.get(), false);

  TestCa other("Other CA");
  auto store = store_with(other.certificate_pem() + pem_of(root.get()));
  EXPECT_TRUE(verifies(store.get(), leaf.get()));
}

TEST(LazyRoots, ARootFoundBrokenWhenFirstAskedForIsLeftOut) {
  // A root whose outline reads but whose whole does not (its outer length runs past its end):
  // indexed, then left out when a verification asks for it, with nothing left in OpenSSL's error
  // queue.
  KeyPtr key(EVP_EC_gen("P-256"));
  auto name = name_of({{NID_commonName, "Long Root"}}, MBSTRING_UTF8);
  auto root = make_certificate(name.get(), name.get(), key.get(), key.get(), true);
  unsigned char* der = nullptr;
  const int size = i2d_X509(root.get(), &der);
  ASSERT_GT(size, 256);
  ASSERT_EQ(der[1], 0x82);
  der[3] = static_cast<unsigned char>(der[3] + 1);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, "CERTIFICATE", "", der, size);
  OPENSSL_free(der);
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio, &text);
  const std::string pem(text, static_cast<std::size_t>(length));
  BIO_free(bio);

  auto leaf_name = name_of({{NID_commonName, "leaf"}}, MBSTRING_UTF8);
  KeyPtr leaf_key(EVP_EC_gen("P-256"));
  auto leaf = make_certificate(leaf_name.get(), name.get(), leaf_key.get(), key.get(), false);
  auto roots = LazyRoots::index(pem);
  ASSERT_TRUE(roots.has_value()) << roots.error().message();
  EXPECT_EQ((*roots)->size(), 1u);
  StorePtr store(X509_STORE_new());
  ASSERT_TRUE((*roots)->attach(store.get()).has_value());
  ERR_clear_error();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store.get(), leaf.get(), nullptr);
  EXPECT_NE(X509_verify_cert(ctx), 1);
  EXPECT_EQ(X509_STORE_CTX_get_error(ctx), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  X509_STORE_CTX_free(ctx);
  EXPECT_EQ(objects_in(store.get()), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(LazyRoots, ConcurrentVerificationsShareTheRootsTheyParse) {
  std::vector<TestCa> cas;
  std::string bundle;
  for (int i = 0; i < 4; ++i) {
    cas.emplace_back("Concurrent CA " + std::to_string(i));
    bundle += cas.back().certificate_pem();
  }
  std::vector<std::string> leaves;
  for (const auto& ca : cas) leaves.push_back(ca.issue_server().certificate_pem);
  auto store = store_with(bundle);
  std::vector<std::thread> threads;
  std::atomic<int> verified{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto leaf = read_certificate(leaves[static_cast<std::size_t>(t + i) % leaves.size()]);
        if (verifies(store.get(), leaf.get())) ++verified;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(verified.load(), 160);
  EXPECT_EQ(objects_in(store.get()), 4);
}

}  // namespace
}  // namespace kestro::net
