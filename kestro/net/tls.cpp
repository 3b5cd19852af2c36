#include "kestro/net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

namespace kestro::net {
namespace {

namespace ssl = boost::asio::ssl;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Every certificate of a PEM text; blocks of other kinds are skipped.
core::Result<std::vector<X509Ptr>> read_pem_certificates(std::string_view pem) {
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return core::fail("cannot allocate a memory BIO");
  std::vector<X509Ptr> certs;
  for (;;) {
    X509* cert = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    certs.emplace_back(cert);
  }
  const unsigned long err = ERR_peek_last_error();
  if (err != 0 &&
      !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    return core::fail("invalid PEM certificate: " + take_openssl_errors());
  }
  ERR_clear_error();
  return certs;
}

// What the system roots were read from: the environment and the default file's identity.
std::string system_roots_key() {
  std::string key;
  for (const char* name : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
    const char* value = std::getenv(name);
    key += value ? value : "";
    key.push_back('\0');
  }
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const std::filesystem::path file =
      file_env && *file_env ? file_env : X509_get_default_cert_file();
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  const auto time = std::filesystem::last_write_time(file, ec);
  key += std::to_string(ec ? 0 : size) + "@" +
         std::to_string(ec ? 0 : time.time_since_epoch().count());
  return key;
}

// The parsed system roots, kept between clients: parsing the bundle costs far more than the rest
// of making a client. Read again when the environment or the default file changes.
core::Result<std::vector<std::shared_ptr<X509>>> cached_system_roots() {
  static std::mutex mutex;
  static std::string cached_key;
  static std::vector<std::shared_ptr<X509>> cached;
  const std::string key = system_roots_key();
  {
    std::lock_guard lock(mutex);
    if (!cached_key.empty() && key == cached_key) return cached;
  }
  KESTRO_ASSIGN_OR_RETURN(const std::string pems, system_root_pems());
  KESTRO_ASSIGN_OR_RETURN(auto certs, read_pem_certificates(pems));
  std::vector<std::shared_ptr<X509>> shared;
  for (auto& cert : certs) shared.emplace_back(cert.release(), X509Free());
  std::lock_guard lock(mutex);
  cached_key = key;
  cached = shared;
  return shared;
}

}  // namespace

std::string take_openssl_errors() {
  std::string out;
  while (const unsigned long err = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(err, buffer, sizeof buffer);
    if (!out.empty()) out += "; ";
    out += buffer;
  }
  return out;
}

core::Result<std::string> system_root_pems() {
  std::string pems;
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  if (file_env != nullptr && *file_env != '\0') {
    auto text = read_file(file_env);
    if (!text) return core::fail(std::string("cannot read root certificates from ") + file_env);
    pems = std::move(*text);
  } else if (auto text = read_file(X509_get_default_cert_file())) {
    pems = std::move(*text);
  }
  // The default directory holds hash links to the same certificates as the default file; only a
  // directory named explicitly adds roots.
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  if (dir_env != nullptr && *dir_env != '\0') {
    std::set<std::filesystem::path> seen;
    std::string_view dirs(dir_env);
    while (!dirs.empty()) {
      const auto colon = dirs.find(':');
      const std::filesystem::path dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        const auto canonical = std::filesystem::canonical(entry.path(), ec);
        if (ec || !seen.insert(canonical).second) continue;
        auto text = read_file(canonical);
        if (!text || text->find("-----BEGIN") == std::string::npos) continue;
        if (!pems.empty() && pems.back() != '\n') pems.push_back('\n');
        pems += *text;
      }
    }
  }
  return pems;
}

core::Result<std::string> trusted_root_pems(const std::vector<std::string>& extra_pems,
                                            bool include_system_roots) {
  std::string pems;
  if (include_system_roots) {
    KESTRO_ASSIGN_OR_RETURN(pems, system_root_pems());
  }
  for (const auto& extra : extra_pems) {
    KESTRO_ASSIGN_OR_RETURN(const auto count, count_pem_certificates(extra));
    if (count == 0) return core::fail("no certificate found in the extra root PEM");
    if (!pems.empty() && pems.back() != '\n') pems.push_back('\n');
    pems += extra;
  }
  return pems;
}

core::Result<std::size_t> count_pem_certificates(std::string_view pem) {
  KESTRO_ASSIGN_OR_RETURN(auto certs, read_pem_certificates(pem));
  return certs.size();
}

core::Result<std::shared_ptr<ssl::context>> make_client_tls_context(
    const TlsClientSettings& settings) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const auto add = [&](X509* cert) -> core::Result<void> {
    if (X509_STORE_add_cert(store, cert) != 1)
      return core::fail("cannot add a root certificate: " + take_openssl_errors());
    return {};
  };
  // The same roots as trusted_root_pems() gives, without parsing the system bundle every time.
  if (settings.use_system_roots) {
    KESTRO_ASSIGN_OR_RETURN(const auto system, cached_system_roots());
    for (const auto& cert : system) KESTRO_RETURN_IF_ERROR(add(cert.get()));
  }
  for (const auto& extra : settings.extra_root_pems) {
    KESTRO_ASSIGN_OR_RETURN(const auto certs, read_pem_certificates(extra));
    if (certs.empty()) return core::fail("no certificate found in the extra root PEM");
    for (const auto& cert : certs) KESTRO_RETURN_IF_ERROR(add(cert.get()));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (settings.client_certificate_chain_pem || settings.client_private_key_pem) {
    if (!settings.client_certificate_chain_pem || !settings.client_private_key_pem)
      return core::fail("a client certificate needs both a chain and a key");
    boost::system::error_code ec;
    context->use_certificate_chain(boost::asio::buffer(*settings.client_certificate_chain_pem), ec);
    if (!ec)
      context->use_private_key(boost::asio::buffer(*settings.client_private_key_pem),
                               ssl::context::pem, ec);
    if (ec) return core::fail("invalid client certificate or key: " + ec.message());
  }
  return context;
}

core::Result<std::shared_ptr<ssl::context>> make_server_tls_context(
    std::string_view certificate_chain_pem, std::string_view private_key_pem,
    std::optional<std::string_view> client_ca_pem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  context->use_certificate_chain(
      boost::asio::buffer(certificate_chain_pem.data(), certificate_chain_pem.size()), ec);
  if (!ec)
    context->use_private_key(boost::asio::buffer(private_key_pem.data(), private_key_pem.size()),
                             ssl::context::pem, ec);
  if (ec) return core::fail("invalid server certificate or key: " + ec.message());
  if (client_ca_pem) {
    KESTRO_ASSIGN_OR_RETURN(auto certs, read_pem_certificates(*client_ca_pem));
    X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
    for (const auto& cert : certs) X509_STORE_add_cert(store, cert.get());
    SSL_CTX_set_verify(context->native_handle(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       nullptr);
  }
  return context;
}

}  // namespace kestro::net
