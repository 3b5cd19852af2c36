// The host of a decrypted CONNECT tunnel, as the client wrote it, on its way to a certificate: the
// check that decides whether the control plane may be asked to sign for it, and the signing request
// made for a host it lets through.
//
// Input: the host text.
//
// Checked: the host is let through exactly when inet_pton reads it as an IPv4 or IPv6 address or
// it is a host name (1 to 253 bytes; labels of 1 to 63 letters, digits and '-' that neither begin
// nor end with '-'), read here on its own. A refused host fails key generation with the same
// error, and the tunnel's entry with it too, without asking the fetcher or caching anything. For a
// host let through, the signing request names it as its one subject alternative name (an IP
// address for an address, else a DNS name equal to the host) and as common name when it is at most
// 64 bytes long.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "kestro/core/runtime.hpp"
#include "kestro/proxy/tls_decryption/cert_chain_fetching.hpp"
#include "kestro/proxy/tls_decryption/key_pairs.hpp"

namespace {

namespace asio = boost::asio;
namespace td = kestro::proxy::tls_decryption;

// The line of a failed check goes to stderr, so that a finding says which one it broke.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
  std::abort();
}

constexpr std::string_view kRefusal =
    "Refusing to request a certificate for a host that is not a valid host name: ";

// Counts the requests; never answers with a chain, since none may be asked for.
class CountingFetcher final : public td::CertChainFetching {
 public:
  asio::awaitable<td::CertChainResult> fetch_cert_chain_from_backend(
      std::string /*csr_pem*/, const kestro::directive::DirectiveRequest& /*request*/) override {
    ++calls;
    co_return kestro::core::fail("not asked");
  }
  int calls = 0;
};

bool is_address(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (const char c : host) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool letter_or_digit =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!letter_or_digit && c != '-') return false;
      if (label == 0 && c == '-') return false;
      if (++label > 63) return false;
    }
    previous = c;
  }
  return label != 0 && previous != '-';
}

struct ReqFree {
  void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};

void check_signing_request(std::string_view host, bool address) {
  auto generated = td::generate_key_pair_and_csr(host);
  check(generated.has_value());
  BIO* bio =
      BIO_new_mem_buf(generated->csr_pem.data(), static_cast<int>(generated->csr_pem.size()));
  std::unique_ptr<X509_REQ, ReqFree> request(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  check(request != nullptr);

  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  if (host.size() <= 64) {
    check(X509_NAME_entry_count(subject) == 1);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
    check(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                           static_cast<std::size_t>(ASN1_STRING_length(value))) == host);
  } else {
    check(X509_NAME_entry_count(subject) == 0);
  }

  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request.get());
  int alt_names = 0;
  for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
    X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name) continue;
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension));
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      ++alt_names;
      int type = 0;
      const auto* value = static_cast<const ASN1_STRING*>(
          GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, j), &type));
      const std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                   static_cast<std::size_t>(ASN1_STRING_length(value)));
      if (address) {
        check(type == GEN_IPADD);
        const auto parsed = asio::ip::make_address(std::string(host));
        const std::string expected =
            parsed.is_v4()
                ? std::string(reinterpret_cast<const char*>(parsed.to_v4().to_bytes().data()), 4)
                : std::string(reinterpret_cast<const char*>(parsed.to_v6().to_bytes().data()), 16);
        check(bytes == expected);
      } else {
        check(type == GEN_DNS);
        check(bytes == host);
      }
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  check(alt_names == 1);
}

void check_refused(std::string_view host, const std::string& message) {
  check(message.starts_with(kRefusal));
  auto generated = td::generate_key_pair_and_csr(host);
  check(!generated && generated.error().message() == message);

  asio::io_context io;
  asio::io_context purge_io;
  const td::KeyPairCache cache(purge_io.get_executor());
  CountingFetcher fetcher;
  const kestro::directive::DirectiveRequest request({asio::ip::make_address("10.0.0.5"), 50000},
                                                    std::string(host), 443, "TCP", 8000);
  const auto pair = kestro::core::run_task(
      io, td::get_or_create_key_pair(std::string(host), request, cache, fetcher, std::nullopt));
  check(!pair && pair.error().message() == message);
  check(fetcher.calls == 0);
  check(cache.cache().map.is_empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view host(reinterpret_cast<const char*>(data), size);
  const auto allowed = td::check_certificate_host(host);
  const bool address = is_address(host);
  check(allowed.has_value() == (address || is_host_name(host)));
  if (allowed) {
    check_signing_request(host, address);
  } else {
    check_refused(host, allowed.error().message());
  }
  return 0;
}
