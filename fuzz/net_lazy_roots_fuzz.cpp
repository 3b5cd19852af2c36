// Root bundles indexed without parsing (LazyRoots) against OpenSSL's own reading of the same
// text: no crash, and when the index takes the text, every certificate OpenSSL reads from it is
// found by its subject through the look-up. (The index may refuse a text OpenSSL reads part of
// and silently stops in.)

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestro/net/lazy_roots.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using kestro::net::LazyRoots;
  (void)kestro::net::lazy_roots_name_key(text);

  auto roots = LazyRoots::index(std::string(text));

  // OpenSSL's reading: every certificate block, stopping at the first it refuses.
  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(size));
  STACK_OF(X509)* certs = sk_X509_new_null();
  while (X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr))
    sk_X509_push(certs, cert);
  ERR_clear_error();
  BIO_free(bio);

  if (roots) {
    X509_STORE* store = X509_STORE_new();
    if (!(*roots)->attach(store)) std::abort();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, nullptr, nullptr);
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      X509_OBJECT* found = X509_STORE_CTX_get_obj_by_subject(
          ctx, X509_LU_X509, X509_get_subject_name(sk_X509_value(certs, i)));
      if (found == nullptr) std::abort();
      X509_OBJECT_free(found);
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
  }
  sk_X509_pop_free(certs, X509_free);
  ERR_clear_error();
  return 0;
}
