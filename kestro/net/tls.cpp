#include "kestro/net/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <span>

#include "kestro/core/encoding.hpp"
#include "kestro/net/lazy_roots.hpp"

namespace kestro::net {
namespace {

namespace ssl = boost::asio::ssl;

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // In one read where the size is known: a system bundle is some 200 KB, read at every start of
  // the command-line program, and every page a growing buffer touches costs a fault.
  std::string bytes;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec) bytes.reserve(static_cast<std::size_t>(size));
  char block[16384];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    bytes.append(block, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return bytes;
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

struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::shared_ptr<X509_STORE>;

// The SHA-256 of a text, in hex.
std::string sha256_hex(std::string_view text) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return core::hex_encode(std::span<const std::uint8_t>(digest, size));
}

// What a store holds: the system roots as read now (`system_key`, or none), then the extra PEMs
// by content.
std::string store_key(const TlsClientSettings& settings, const std::string& system_key) {
  std::string key = settings.use_system_roots ? "system " + system_key : "no system";
  for (const auto& pem : settings.extra_root_pems) key += "\n" + sha256_hex(pem);
  return key;
}

core::Result<void> add_certificate(X509_STORE* store, X509* cert) {
  if (X509_STORE_add_cert(store, cert) != 1)
    return core::fail("cannot add a root certificate: " + take_openssl_errors());
  return {};
}

// The root stores of the process, one per set of roots, shared by every client context that
// trusts that set (SSL_CTX_set1_cert_store). The system roots are indexed once per process (see
// LazyRoots), and again only when the environment or the default file changes; every store that
// trusts them looks them up in that one index, which parses a root when a verification first
// asks for it. Extra roots are parsed when their store is built. The first caller for a set builds
// its store outside the lock; concurrent callers for the same set wait for that build instead of
// building too. The stores' contents change only by those look-ups. At most kMaxStores are kept
// (the least recently used goes first, never the current system roots alone); contexts hold
// their own reference to theirs.
class RootStores {
 public:
  // Never destroyed: a blocking-pool thread may still build while static destructors run.
  static RootStores& instance() {
    static auto* stores = new RootStores;
    return *stores;
  }

  core::Result<StorePtr> get(const TlsClientSettings& settings) {
    const std::string system_key = settings.use_system_roots ? system_roots_key() : std::string();
    const std::string key = store_key(settings, system_key);
    const bool system_only = settings.use_system_roots && settings.extra_root_pems.empty();
    return find_or_build(key, system_only, [&]() -> core::Result<StorePtr> {
      StorePtr store(X509_STORE_new(), X509StoreFree());
      if (!store) return core::fail("cannot allocate a certificate store");
      if (settings.use_system_roots) {
        KESTRO_ASSIGN_OR_RETURN(const auto system, system_roots(system_key));
        KESTRO_RETURN_IF_ERROR(system->attach(store.get()));
      }
      for (const auto& extra : settings.extra_root_pems) {
        KESTRO_ASSIGN_OR_RETURN(const auto certs, read_pem_certificates(extra));
        if (certs.empty()) return core::fail("no certificate found in the extra root PEM");
        for (const auto& cert : certs)
          KESTRO_RETURN_IF_ERROR(add_certificate(store.get(), cert.get()));
      }
      return store;
    });
  }

  bool ready(const TlsClientSettings& settings) {
    const std::string key =
        store_key(settings, settings.use_system_roots ? system_roots_key() : std::string());
    std::shared_future<core::Result<StorePtr>> store;
    {
      std::lock_guard lock(mutex_);
      const auto it = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const Entry& e) { return e.key == key; });
      if (it == entries_.end()) return false;
      store = it->store;
    }
    return store.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  static constexpr std::size_t kMaxStores = 8;

  struct Entry {
    std::string key;
    std::shared_future<core::Result<StorePtr>> store;
    std::uint64_t generation = 0;  // tells this build from a later one of the same key
    std::uint64_t last_use = 0;
  };

  template <class Build>
  core::Result<StorePtr> find_or_build(const std::string& key, bool system_only,
                                       const Build& build) {
    std::promise<core::Result<StorePtr>> promise;
    std::shared_future<core::Result<StorePtr>> store;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (system_only) system_key_ = key;
      const auto it = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const Entry& e) { return e.key == key; });
      if (it != entries_.end()) {
        it->last_use = ++clock_;
        store = it->store;
      } else {
        store = promise.get_future().share();
        generation = ++clock_;
        entries_.push_back(Entry{key, store, generation, generation});
        evict();
      }
    }
    if (generation == 0) return store.get();
    // This caller builds; the others that came meanwhile wait on `store`. A failure is handed to
    // them and not kept: the next caller tries again.
    core::Result<StorePtr> built = core::fail("the root certificates were not read");
    try {
      built = build();
    } catch (...) {
      promise.set_exception(std::current_exception());
      forget(key, generation);
      throw;
    }
    promise.set_value(built);
    if (!built) forget(key, generation);
    return built;
  }

  // Called with the lock held, after an insertion.
  void evict() {
    if (entries_.size() <= kMaxStores) return;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key == system_key_) continue;
      if (oldest == entries_.end() || it->last_use < oldest->last_use) oldest = it;
    }
    if (oldest != entries_.end()) entries_.erase(oldest);
  }

  void forget(const std::string& key, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_,
                  [&](const Entry& e) { return e.key == key && e.generation == generation; });
  }

  // The index of the system roots read under `key` (see system_roots_key): read again when the
  // key changes. Two first callers may both read it; either result serves.
  core::Result<std::shared_ptr<const LazyRoots>> system_roots(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      if (system_roots_ && system_roots_key_ == key) return system_roots_;
    }
    KESTRO_ASSIGN_OR_RETURN(std::string pems, system_root_pems());
    KESTRO_ASSIGN_OR_RETURN(auto roots, LazyRoots::index(std::move(pems)));
    std::lock_guard lock(mutex_);
    system_roots_key_ = key;
    system_roots_ = roots;
    return roots;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
  // The key of the system roots alone as last asked for: never evicted.
  std::string system_key_;
  std::string system_roots_key_;
  std::shared_ptr<const LazyRoots> system_roots_;
};

// A client context with the roots of `store`, without a client certificate.
std::shared_ptr<ssl::context> new_client_context(X509_STORE* store) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The context holds a reference of its own to the shared store.
  SSL_CTX_set1_cert_store(ctx, store);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return context;
}

// The shared client contexts, one per root store. An entry lives while RootStores keeps its store:
// once that store is dropped (evicted, or its roots read again) the weak reference expires and
// the entry goes at the next look-up, while connections that still use the context keep it.
class SharedClientContexts {
 public:
  // Never destroyed, like RootStores.
  static SharedClientContexts& instance() {
    static auto* contexts = new SharedClientContexts;
    return *contexts;
  }

  std::shared_ptr<ssl::context> get(const StorePtr& store) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(entries_, [](const Entry& e) { return e.store.expired(); });
      if (auto found = find(store)) return found;
    }
    // Made outside the lock; of two concurrent first callers, the first to come back wins.
    auto made = new_client_context(store.get());
    std::lock_guard lock(mutex_);
    if (auto found = find(store)) return found;
    entries_.push_back(Entry{store, made});
    return made;
  }

 private:
  struct Entry {
    std::weak_ptr<X509_STORE> store;
    std::shared_ptr<ssl::context> context;
  };

  // Called with the lock held.
  std::shared_ptr<ssl::context> find(const StorePtr& store) const {
    for (const auto& e : entries_) {
      if (!e.store.owner_before(store) && !store.owner_before(e.store)) return e.context;
    }
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

bool has_client_certificate(const TlsClientSettings& settings) {
  return settings.client_certificate_chain_pem || settings.client_private_key_pem;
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
  // The roots are parsed once per process and shared; the context holds a reference of its own.
  KESTRO_ASSIGN_OR_RETURN(const StorePtr store, RootStores::instance().get(settings));
  auto context = new_client_context(store.get());
  if (has_client_certificate(settings)) {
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

core::Result<std::shared_ptr<ssl::context>> shared_client_tls_context(
    const TlsClientSettings& settings) {
  if (has_client_certificate(settings)) return make_client_tls_context(settings);
  KESTRO_ASSIGN_OR_RETURN(const StorePtr store, RootStores::instance().get(settings));
  return SharedClientContexts::instance().get(store);
}

core::Result<void> load_client_roots(const TlsClientSettings& settings) {
  KESTRO_ASSIGN_OR_RETURN(const StorePtr store, RootStores::instance().get(settings));
  (void)store;
  return {};
}

bool client_roots_ready(const TlsClientSettings& settings) {
  return RootStores::instance().ready(settings);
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
