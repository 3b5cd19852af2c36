#include "kestro/testing/net/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kestro::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

PkeyPtr generate_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation failed");
  return key;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "writing a certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "making an extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr new_certificate(EVP_PKEY* subject_key, std::string_view common_name) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "random serial");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCa::State {
  PkeyPtr key;
  X509Ptr cert;
  std::string pem;

  IssuedCertificate issue(std::string_view common_name, const std::string& extended_usage,
                          const std::string& alt_names) const {
    PkeyPtr leaf_key = generate_key();
    X509Ptr leaf = new_certificate(leaf_key.get(), common_name);
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(cert.get()));
    add_extension(leaf.get(), cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf.get(), cert.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(leaf.get(), cert.get(), NID_ext_key_usage, extended_usage);
    add_extension(leaf.get(), cert.get(), NID_subject_key_identifier, "hash");
    add_extension(leaf.get(), cert.get(), NID_authority_key_identifier, "keyid");
    if (!alt_names.empty()) add_extension(leaf.get(), cert.get(), NID_subject_alt_name, alt_names);
    check(X509_sign(leaf.get(), key.get(), EVP_sha256()) > 0, "signing a certificate");
    IssuedCertificate issued;
    issued.certificate_pem = cert_pem(leaf.get());
    issued.private_key_pem = key_pem(leaf_key.get());
    issued.chain_pem = issued.certificate_pem + pem;
    return issued;
  }
};

TestCa::TestCa(std::string_view common_name) : state_(std::make_shared<State>()) {
  state_->key = generate_key();
  state_->cert = new_certificate(state_->key.get(), common_name);
  X509* cert = state_->cert.get();
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, state_->key.get(), EVP_sha256()) > 0, "signing the CA certificate");
  state_->pem = cert_pem(cert);
}

const std::string& TestCa::certificate_pem() const { return state_->pem; }

IssuedCertificate TestCa::issue_server(std::vector<std::string> dns_names,
                                       std::vector<std::string> ip_addresses) const {
  std::string alt_names;
  for (const auto& dns : dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  const std::string cn = dns_names.empty() ? "test server" : dns_names.front();
  return state_->issue(cn, "serverAuth", alt_names);
}

IssuedCertificate TestCa::issue_client(std::string_view common_name) const {
  return state_->issue(common_name, "clientAuth", "");
}

IssuedCertificate TestCa::sign_csr(std::string_view csr_pem, long days) const {
  BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(request != nullptr, "reading a signing request");
  EVP_PKEY* request_key = X509_REQ_get0_pubkey(request);
  check(request_key != nullptr && X509_REQ_verify(request, request_key) == 1,
        "verifying a signing request");
  X509Ptr leaf = new_certificate(request_key, "");
  X509_set_subject_name(leaf.get(), X509_REQ_get_subject_name(request));
  X509_gmtime_adj(X509_getm_notAfter(leaf.get()), days * 24 * 3600);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(state_->cert.get()));
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_add_ext(leaf.get(), sk_X509_EXTENSION_value(extensions, i), -1);
  }
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(request);
  add_extension(leaf.get(), state_->cert.get(), NID_ext_key_usage, "serverAuth");
  check(X509_sign(leaf.get(), state_->key.get(), EVP_sha256()) > 0, "signing a certificate");
  IssuedCertificate issued;
  issued.certificate_pem = cert_pem(leaf.get());
  issued.chain_pem = issued.certificate_pem + state_->pem;
  return issued;
}

namespace {
std::optional<std::string> getenv_opt(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}
void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}
}  // namespace

ScopedSystemRoots::ScopedSystemRoots(std::string_view pem)
    : old_file_(getenv_opt(X509_get_default_cert_file_env())),
      old_dir_(getenv_opt(X509_get_default_cert_dir_env())) {
  std::string path = (std::filesystem::temp_directory_path() / "kestro-roots-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  check(fd >= 0, "creating the roots file");
  ::close(fd);
  std::ofstream(path, std::ios::binary) << pem;
  path_ = path;
  ::setenv(X509_get_default_cert_file_env(), path_.c_str(), 1);
  ::unsetenv(X509_get_default_cert_dir_env());
}

ScopedSystemRoots::~ScopedSystemRoots() {
  restore_env(X509_get_default_cert_file_env(), old_file_);
  restore_env(X509_get_default_cert_dir_env(), old_dir_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace kestro::testing
