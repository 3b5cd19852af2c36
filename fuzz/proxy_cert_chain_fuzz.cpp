// Certificate chains from the control plane, for decrypting CONNECT tunnels: the PEM answer read
// into DER certificates, the chain's expiry, the key pair made and cached with it (and its
// renewal), and the TLS server context that a tunnel's handshake is given the chain for.
//
// Input: one flag byte, then the chain. Flags: bit 0 set, the chain as DER certificates, each
// after a two-byte big-endian length (the last one takes what is left); clear, the control
// plane's PEM answer. Bit 1: the chain also goes through the key-pair module (a new key and
// signing request for the host, the chain as the control plane's answer, the cache, a second
// request after the clock moved by bits 2-4, with the refresh threshold of bits 5-7).
//
// The server context is reached through TlsDecryptor on a socket that is open but never
// connected: a context that is built goes on to a handshake, which fails at once without any
// network, so the error tells which part refused. Its key is a fixed P-256 key, for which the seeds
// hold certificates.
//
// Checked: earliest_not_after succeeds exactly when every certificate parses as one whole DER
// certificate with a valid not-after, and gives the earliest not-after of a non-empty chain; a key
// pair is made exactly when the answer reads, with the answer's chain, and cached exactly when the
// chain has an expiry still ahead; a second request within its time and threshold uses the cached
// pair without asking again. A context is refused for an empty chain, a certificate that does not
// parse or a leaf whose key is not the fixed key, and errors never hold the key's bytes.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/core/clock.hpp"
#include "kestro/core/runtime.hpp"
#include "kestro/proxy/protocols/shared/stream.hpp"
#include "kestro/proxy/tls/tls_decryption.hpp"
#include "kestro/proxy/tls_decryption/cert_chain_fetching.hpp"
#include "kestro/proxy/tls_decryption/key_pairs.hpp"

namespace {

namespace asio = boost::asio;
namespace td = kestro::proxy::tls_decryption;
namespace shared = kestro::proxy::protocols::shared;
using kestro::core::ManualClock;

// PKCS#8 DER of a P-256 key made for this target only; the seeds' certificates carry its public
// key.
const std::uint8_t kFixedKey[] = {
    0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02,
    0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x04, 0x6d, 0x30, 0x6b, 0x02,
    0x01, 0x01, 0x04, 0x20, 0x64, 0xc3, 0xfb, 0x2c, 0x25, 0x38, 0x15, 0x75, 0xf0, 0xd2, 0x8a, 0xdb,
    0xd0, 0x2d, 0xfc, 0x91, 0x31, 0x9d, 0x03, 0xd4, 0x8b, 0xcd, 0x6a, 0x7f, 0xae, 0x67, 0x94, 0x7b,
    0x62, 0xaf, 0x55, 0x16, 0xa1, 0x44, 0x03, 0x42, 0x00, 0x04, 0x7d, 0x6c, 0x68, 0x7f, 0xdd, 0x67,
    0x78, 0x2b, 0xde, 0x38, 0xc6, 0x54, 0x66, 0x65, 0x8b, 0x49, 0x60, 0xdf, 0xf8, 0x6d, 0x53, 0x45,
    0x26, 0x1c, 0xb3, 0x20, 0xe7, 0xa7, 0xa7, 0x7a, 0xae, 0xaa, 0x60, 0x3e, 0xea, 0xd5, 0x0a, 0xae,
    0x0f, 0xf3, 0x0c, 0x93, 0x68, 0xd5, 0xdd, 0xf8, 0xde, 0x28, 0x25, 0x32, 0x2c, 0xfb, 0x45, 0xc1,
    0xf6, 0xf3, 0x52, 0xca, 0x96, 0x1e, 0x0a, 0xcd, 0x5b, 0x86};

constexpr std::string_view kHost = "api.example.com";
constexpr std::chrono::seconds kClockSteps[] = {std::chrono::seconds(0),
                                                std::chrono::seconds(1),
                                                std::chrono::seconds(3600),
                                                std::chrono::seconds(86400 * 30),
                                                std::chrono::seconds(86400 * 365),
                                                std::chrono::seconds(86400LL * 365 * 10),
                                                std::chrono::seconds(86400LL * 365 * 100),
                                                std::chrono::seconds(86400LL * 365 * 200)};
constexpr std::optional<std::uint64_t> kThresholds[] = {
    std::nullopt, 0, 1, 3600, 86400 * 30, 18446744073ULL, 18446744074ULL, UINT64_MAX};

// The line of a failed check goes to stderr, so that a finding says which one it broke.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
  std::abort();
}

std::vector<td::CertificateDer> der_list(std::string_view bytes) {
  std::vector<td::CertificateDer> chain;
  while (bytes.size() >= 2) {
    const std::size_t length =
        (static_cast<std::uint8_t>(bytes[0]) << 8) | static_cast<std::uint8_t>(bytes[1]);
    bytes.remove_prefix(2);
    const std::string_view der = bytes.substr(0, length);
    chain.emplace_back(der.begin(), der.end());
    bytes.remove_prefix(der.size());
  }
  return chain;
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

std::unique_ptr<X509, X509Free> parse_whole(const td::CertificateDer& der) {
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (cert && cursor != der.data() + der.size()) cert.reset();
  return cert;
}

// The not-after of a certificate in seconds since the epoch, read here on its own.
std::optional<std::int64_t> not_after_seconds(const X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  const std::int64_t days = [&] {
    // Days from the civil date (proleptic Gregorian), so that no time zone is involved.
    std::int64_t y = tm.tm_year + 1900;
    const unsigned m = static_cast<unsigned>(tm.tm_mon + 1);
    const unsigned d = static_cast<unsigned>(tm.tm_mday);
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  }();
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Hands out the chain it was given and counts the requests.
class FixedAnswer final : public td::CertChainFetching {
 public:
  explicit FixedAnswer(const td::CertChainResult& answer) : answer_(answer) {}

  asio::awaitable<td::CertChainResult> fetch_cert_chain_from_backend(
      std::string csr_pem, const kestro::directive::DirectiveRequest& /*request*/) override {
    check(csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
    ++calls;
    co_return answer_;
  }

  int calls = 0;

 private:
  const td::CertChainResult& answer_;
};

bool holds(std::string_view text, const std::vector<std::uint8_t>& secret) {
  return !secret.empty() && text.find(std::string_view(reinterpret_cast<const char*>(secret.data()),
                                                       secret.size())) != std::string_view::npos;
}

void check_key_pairs(const td::CertChainResult& answer, std::uint8_t flags,
                     std::optional<td::SystemTime> expiry) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  // The purge task is never run.
  asio::io_context purge_io;
  const td::KeyPairCache cache(purge_io.get_executor(), clock);
  FixedAnswer fetcher(answer);
  const kestro::directive::DirectiveRequest request({asio::ip::make_address("10.0.0.5"), 50000},
                                                    std::string(kHost), 443, "TCP", 8000);
  const auto threshold = kThresholds[(flags >> 5) & 0x07];

  const auto first = kestro::core::run_task(
      io, td::get_or_create_key_pair(std::string(kHost), request, cache, fetcher, threshold));
  check(fetcher.calls == 1);
  check(first.has_value() == answer.has_value());
  if (!first) return;
  check(first->cert_chain == *answer);
  check(first->private_key && !first->private_key->der().empty());

  const bool cached = expiry && *expiry > clock->system_now();
  const auto entry = kestro::core::run_task(io, td::get_cached_key_pair(std::string(kHost), cache));
  check(entry.has_value() == cached);
  if (!cached) return;
  check(entry->expires_at == *expiry);
  check(entry->value.cert_chain == *answer);

  clock->advance(kClockSteps[(flags >> 2) & 0x07]);
  const bool still_there = *expiry > clock->system_now();
  const bool renew = still_there && td::key_pair_needs_renewal(*entry, threshold, *clock);
  const auto second = kestro::core::run_task(
      io, td::get_or_create_key_pair(std::string(kHost), request, cache, fetcher, threshold));
  check(second.has_value());
  check(fetcher.calls == (still_there && !renew ? 1 : 2));
  if (still_there && !renew) check(second->private_key == first->private_key);
}

// The decryption's error text; none when it gave a stream.
asio::awaitable<std::optional<std::string>> decryption_error(shared::ProxyStream stream,
                                                             const td::TlsKeyPair& key_pair) {
  auto result =
      co_await kestro::proxy::tls::TlsDecryptor().try_decrypt_stream(std::move(stream), key_pair);
  if (result) co_return std::nullopt;
  co_return result.error().message();
}

void check_server_context(const std::vector<td::CertificateDer>& chain) {
  static const auto* const fixed =
      new std::vector<std::uint8_t>(std::begin(kFixedKey), std::end(kFixedKey));
  td::TlsKeyPair key_pair{chain, std::make_shared<const td::PrivateKeyDer>(*fixed)};

  asio::io_context io;
  // Open but never connected: a context that is built meets a handshake that fails at once.
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  shared::ProxyStream stream(std::move(socket));
  const auto error = kestro::core::run_task(io, decryption_error(std::move(stream), key_pair));
  check(error.has_value());
  const std::string& message = *error;
  check(!holds(message, *fixed));

  bool every_one_parses = !chain.empty();
  for (const auto& der : chain) every_one_parses &= parse_whole(der) != nullptr;
  if (message.starts_with("TLS handshake failed") ||
      message.starts_with("TLS connection cannot be created")) {
    // Built: the chain parsed and the leaf carries the fixed key.
    check(every_one_parses);
    return;
  }
  // Refused while building: the first part that fails says why (a leaf whose key OpenSSL finds
  // too weak is refused before a later certificate that does not parse).
  if (chain.empty()) check(message == "invalid TLS certificate chain: it is empty");
  bool known = false;
  for (const std::string_view prefix :
       {"invalid TLS certificate chain: ", "TLS certificate ", "invalid TLS private key",
        "TLS private key not accepted", "TLS server settings not accepted"}) {
    known |= message.starts_with(prefix);
  }
  if (!known) std::fprintf(stderr, "decryption: %s\n", message.c_str());
  check(known);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const td::CertChainResult answer =
      (flags & 0x01) ? td::CertChainResult(der_list(rest)) : td::read_certificate_chain_pem(rest);
  if (!answer) check(answer.error().message().starts_with("Malformed PEM block"));

  std::optional<td::SystemTime> expiry;
  if (answer) {
    const auto earliest = td::earliest_not_after(*answer);
    // A certificate may parse with a not-after that is no valid time; that fails the chain too.
    bool every_one_reads = true;
    std::optional<std::int64_t> seconds;
    for (const auto& der : *answer) {
      const auto cert = parse_whole(der);
      const auto own = cert ? not_after_seconds(cert.get()) : std::nullopt;
      if (!own) {
        every_one_reads = false;
        continue;
      }
      if (!seconds || *own < *seconds) seconds = own;
    }
    check(earliest.has_value() == every_one_reads);
    if (earliest) {
      check(earliest->has_value() == !answer->empty());
      expiry = *earliest;
      if (*earliest && seconds) {
        const auto got =
            std::chrono::duration_cast<std::chrono::seconds>((**earliest).time_since_epoch())
                .count();
        // Clamped only where the time point cannot hold it.
        check(got == *seconds || (**earliest) == td::SystemTime::max() ||
              (**earliest) == td::SystemTime::min());
      }
    }
    check_server_context(*answer);
  }
  if (flags & 0x02) check_key_pairs(answer, flags, expiry);
  return 0;
}
