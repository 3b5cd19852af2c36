// The parsed root stores and the client contexts shared in a process.

#include "kestro/net/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "kestro/core/runtime.hpp"
#include "kestro/net/http_client.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"

namespace kestro::net {
namespace {

namespace asio = boost::asio;
using testing::IssuedCertificate;
using testing::ScopedSystemRoots;
using testing::TestCa;

std::shared_ptr<asio::ssl::context> context(const TlsClientSettings& settings = {}) {
  auto made = make_client_tls_context(settings);
  EXPECT_TRUE(made.has_value()) << made.error().message();
  return made ? *made : nullptr;
}

X509_STORE* store_of(const std::shared_ptr<asio::ssl::context>& ctx) {
  return ctx ? SSL_CTX_get_cert_store(ctx->native_handle()) : nullptr;
}

TlsClientSettings extra_only(const std::string& pem) {
  TlsClientSettings settings;
  settings.use_system_roots = false;
  settings.extra_root_pems = {pem};
  return settings;
}

// Whether the context's roots verify the leaf of `issued` (no host name check).
bool verifies(const std::shared_ptr<asio::ssl::context>& ctx, const IssuedCertificate& issued) {
  BIO* bio = BIO_new_mem_buf(issued.certificate_pem.data(),
                             static_cast<int>(issued.certificate_pem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_CTX* verify = X509_STORE_CTX_new();
  X509_STORE_CTX_init(verify, store_of(ctx), leaf, nullptr);
  const bool ok = X509_verify_cert(verify) == 1;
  X509_STORE_CTX_free(verify);
  X509_free(leaf);
  return ok;
}

TEST(ClientRootStores, ContextsWithTheSameRootsShareOneStore) {
  TestCa system_ca("System CA");
  TestCa extra_ca("Extra CA");
  ScopedSystemRoots roots(system_ca.certificate_pem());

  auto first = context();
  auto second = context();
  ASSERT_NE(store_of(first), nullptr);
  EXPECT_EQ(store_of(first), store_of(second));
  EXPECT_TRUE(client_roots_ready({}));
  EXPECT_TRUE(verifies(first, system_ca.issue_server()));
  EXPECT_FALSE(verifies(first, extra_ca.issue_server()));

  // The same extra PEM text in another string, and a client certificate, change nothing.
  TlsClientSettings with_extra;
  with_extra.extra_root_pems = {extra_ca.certificate_pem()};
  TlsClientSettings same_extra;
  same_extra.extra_root_pems = {std::string(extra_ca.certificate_pem())};
  const auto identity = system_ca.issue_client("kestro-agent-7");
  same_extra.client_certificate_chain_pem = identity.chain_pem;
  same_extra.client_private_key_pem = identity.private_key_pem;
  auto third = context(with_extra);
  auto fourth = context(same_extra);
  ASSERT_NE(store_of(third), nullptr);
  EXPECT_EQ(store_of(third), store_of(fourth));
  EXPECT_TRUE(verifies(third, system_ca.issue_server()));
  EXPECT_TRUE(verifies(third, extra_ca.issue_server()));

  // The contexts keep their store while the cache keeps it too.
  X509_STORE* const shared = store_of(first);
  first.reset();
  second.reset();
  EXPECT_EQ(store_of(context()), shared);
}

TEST(ClientRootStores, DifferentRootsGiveDifferentStores) {
  TestCa system_ca("System CA");
  TestCa a("Extra CA A");
  TestCa b("Extra CA B");
  ScopedSystemRoots roots(system_ca.certificate_pem());

  TlsClientSettings system_and_a;
  system_and_a.extra_root_pems = {a.certificate_pem()};
  TlsClientSettings system_and_b;
  system_and_b.extra_root_pems = {b.certificate_pem()};
  TlsClientSettings system_a_and_b;
  system_a_and_b.extra_root_pems = {a.certificate_pem(), b.certificate_pem()};
  TlsClientSettings nothing;
  nothing.use_system_roots = false;

  const std::vector<std::shared_ptr<asio::ssl::context>> contexts = {
      context(),
      context(system_and_a),
      context(system_and_b),
      context(system_a_and_b),
      context(extra_only(a.certificate_pem())),
      context(extra_only(b.certificate_pem())),
      context(nothing)};
  std::set<X509_STORE*> stores;
  for (const auto& ctx : contexts) stores.insert(store_of(ctx));
  EXPECT_EQ(stores.size(), contexts.size());
  stores.erase(nullptr);
  EXPECT_EQ(stores.size(), contexts.size());

  EXPECT_TRUE(verifies(contexts[1], a.issue_server()));
  EXPECT_FALSE(verifies(contexts[1], b.issue_server()));
  EXPECT_TRUE(verifies(contexts[3], b.issue_server()));
  EXPECT_TRUE(verifies(contexts[4], a.issue_server()));
  EXPECT_FALSE(verifies(contexts[4], system_ca.issue_server()));
  EXPECT_FALSE(verifies(contexts[6], system_ca.issue_server()));
}

TEST(ClientRootStores, FollowAChangedSslCertFile) {
  TestCa first_ca("First System CA");
  TestCa second_ca("Second System CA, with a longer name");
  X509_STORE* first_store = nullptr;
  {
    ScopedSystemRoots roots(first_ca.certificate_pem());
    auto ctx = context();
    first_store = store_of(ctx);
    EXPECT_TRUE(verifies(ctx, first_ca.issue_server()));
    // Another file in SSL_CERT_FILE: read again, while the first store lives on in `ctx`.
    ScopedSystemRoots other(second_ca.certificate_pem());
    EXPECT_FALSE(client_roots_ready({}));
    auto changed = context();
    EXPECT_NE(store_of(changed), first_store);
    EXPECT_TRUE(verifies(changed, second_ca.issue_server()));
    EXPECT_FALSE(verifies(changed, first_ca.issue_server()));
    // The same file rewritten with other roots: read again too.
    const char* path = std::getenv(X509_get_default_cert_file_env());
    ASSERT_NE(path, nullptr);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << first_ca.certificate_pem();
    auto rewritten = context();
    EXPECT_NE(store_of(rewritten), store_of(changed));
    EXPECT_TRUE(verifies(rewritten, first_ca.issue_server()));
    EXPECT_FALSE(verifies(rewritten, second_ca.issue_server()));
  }
  // An unreadable file fails with its name, and is not remembered as a failure.
  const auto missing =
      (std::filesystem::temp_directory_path() / "kestro-missing-roots.pem").string();
  std::filesystem::remove(missing);
  const char* env = X509_get_default_cert_file_env();
  const char* old = std::getenv(env);
  const std::string saved = old ? old : "";
  ::setenv(env, missing.c_str(), 1);
  auto failed = make_client_tls_context({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "cannot read root certificates from " + missing);
  std::ofstream(missing, std::ios::binary) << second_ca.certificate_pem();
  auto fixed = make_client_tls_context({});
  ASSERT_TRUE(fixed.has_value()) << fixed.error().message();
  EXPECT_TRUE(verifies(*fixed, second_ca.issue_server()));
  if (old) {
    ::setenv(env, saved.c_str(), 1);
  } else {
    ::unsetenv(env);
  }
  std::filesystem::remove(missing);
}

TEST(ClientRootStores, RefuseBadExtraRootsWithTheirTexts) {
  auto bad = make_client_tls_context(extra_only("not a certificate"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "no certificate found in the extra root PEM");
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto invalid = make_client_tls_context(extra_only(broken));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message().rfind("invalid PEM certificate: ", 0), 0u)
      << invalid.error().message();
  // Failures are not kept: the same settings fail again in the same words.
  EXPECT_FALSE(client_roots_ready(extra_only("not a certificate")));
  EXPECT_EQ(make_client_tls_context(extra_only("not a certificate")).error().message(),
            "no certificate found in the extra root PEM");
}

TEST(ClientRootStores, ConcurrentFirstCallersShareOneBuild) {
  TestCa ca("Concurrent CA");
  const auto settings = extra_only(ca.certificate_pem());
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::vector<std::future<std::shared_ptr<asio::ssl::context>>> made;
  for (int i = 0; i < kThreads; ++i) {
    made.push_back(std::async(std::launch::async, [&] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      return context(settings);
    }));
  }
  std::set<X509_STORE*> stores;
  for (auto& m : made) stores.insert(store_of(m.get()));
  EXPECT_EQ(stores.size(), 1u);
  EXPECT_NE(*stores.begin(), nullptr);
}

TEST(ClientRootStores, KeepAFewSetsButAlwaysTheSystemRoots) {
  TestCa system_ca("System CA");
  ScopedSystemRoots roots(system_ca.certificate_pem());
  auto system = context();
  TestCa first_ca("Extra CA 0");
  auto first = context(extra_only(first_ca.certificate_pem()));
  EXPECT_EQ(store_of(context(extra_only(first_ca.certificate_pem()))), store_of(first));
  // Many other sets push the least recently used one out, never the system roots alone.
  std::vector<std::shared_ptr<asio::ssl::context>> others;
  for (int i = 1; i <= 12; ++i) {
    TestCa other("Extra CA " + std::to_string(i));
    others.push_back(context(extra_only(other.certificate_pem())));
  }
  EXPECT_FALSE(client_roots_ready(extra_only(first_ca.certificate_pem())));
  auto again = context(extra_only(first_ca.certificate_pem()));
  EXPECT_NE(store_of(again), store_of(first));  // `first` still holds the old one
  EXPECT_TRUE(verifies(again, first_ca.issue_server()));
  EXPECT_TRUE(client_roots_ready({}));
  EXPECT_EQ(store_of(context()), store_of(system));
}

TEST(SharedClientContexts, OnePerSetOfRootsFollowingTheRoots) {
  TestCa system_ca("System CA");
  TestCa extra_ca("Extra CA");
  ScopedSystemRoots roots(system_ca.certificate_pem());
  const auto shared = [](const TlsClientSettings& settings) {
    auto made = shared_client_tls_context(settings);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? *made : nullptr;
  };

  auto first = shared({});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(shared({}), first);
  // Verified as a context of one's own would be, with the same roots; that one stays its own.
  auto own = context();
  EXPECT_NE(own, first);
  EXPECT_EQ(store_of(own), store_of(first));
  EXPECT_EQ(SSL_CTX_get_verify_mode(first->native_handle()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(first->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get0_certificate(first->native_handle()), nullptr);

  auto with_extra = shared(extra_only(extra_ca.certificate_pem()));
  EXPECT_NE(with_extra, first);
  EXPECT_EQ(shared(extra_only(std::string(extra_ca.certificate_pem()))), with_extra);
  EXPECT_TRUE(verifies(with_extra, extra_ca.issue_server()));
  EXPECT_FALSE(verifies(with_extra, system_ca.issue_server()));

  // A client certificate makes a context of the caller's own, which presents it.
  TlsClientSettings with_identity;
  const auto identity = system_ca.issue_client("kestro-agent-7");
  with_identity.client_certificate_chain_pem = identity.chain_pem;
  with_identity.client_private_key_pem = identity.private_key_pem;
  auto mine = shared(with_identity);
  ASSERT_NE(mine, nullptr);
  EXPECT_NE(mine, first);
  EXPECT_NE(shared(with_identity), mine);
  EXPECT_NE(SSL_CTX_get0_certificate(mine->native_handle()), nullptr);
  with_identity.client_private_key_pem.reset();
  EXPECT_EQ(shared_client_tls_context(with_identity).error().message(),
            "a client certificate needs both a chain and a key");

  // Roots read again get a context of their own; the earlier one lives on with its users.
  {
    ScopedSystemRoots other(extra_ca.certificate_pem());
    auto changed = shared({});
    EXPECT_NE(changed, first);
    EXPECT_EQ(shared({}), changed);
    EXPECT_TRUE(verifies(changed, extra_ca.issue_server()));
    EXPECT_FALSE(verifies(changed, system_ca.issue_server()));
  }
  EXPECT_TRUE(verifies(first, system_ca.issue_server()));
}

// A bundle that takes a while to parse: `distinct` CA certificates, `copies` times over.
std::string large_bundle(int distinct, int copies) {
  std::string one;
  for (int i = 0; i < distinct; ++i)
    one += TestCa("Bundle CA " + std::to_string(i)).certificate_pem();
  std::string bundle;
  for (int i = 0; i < copies; ++i) bundle += one;
  return bundle;
}

TEST(ClientRootStores, CreateAsyncParsesOffTheWorkerAndVerifiesOnLoopback) {
  TestCa ca;
  testing::TestHttpServer server(ca.issue_server());
  server.on("/", testing::ScriptedReply::text(200, "tls"));
  ScopedSystemRoots roots(large_bundle(150, 10) + ca.certificate_pem());
  ASSERT_FALSE(client_roots_ready({}));

  // One worker: the task posted after create_async runs while the roots are parsed.
  core::Runtime runtime(1);
  std::atomic<bool> created{false};
  auto client = asio::co_spawn(
      runtime.executor(),
      [&]() -> asio::awaitable<HttpResult<std::shared_ptr<HttpClient>>> {
        HttpClientConfig config;  // named: see HttpClient::create_async
        auto made = co_await HttpClient::create_async(std::move(config));
        created = true;
        co_return made;
      },
      asio::use_future);
  std::promise<bool> other;
  asio::post(runtime.executor(), [&] { other.set_value(created.load()); });
  EXPECT_FALSE(other.get_future().get()) << "the worker waited for the parse";
  auto made = client.get();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(client_roots_ready({}));

  // A client made later finds the roots ready and is made at once; both verify the server.
  auto fetch = [&](const std::shared_ptr<HttpClient>& c) {
    HttpRequest request;
    request.url = *Url::parse(server.url("/"));
    return asio::co_spawn(
               runtime.executor(),
               [&]() -> asio::awaitable<HttpResult<std::string>> {
                 HttpRequest copy = request;
                 KESTRO_CO_ASSIGN_OR_RETURN(auto response, co_await c->send(std::move(copy)));
                 co_return co_await response.bytes();
               },
               asio::use_future)
        .get();
  };
  auto body = fetch(*made);
  ASSERT_TRUE(body.has_value()) << core::format_error_chain(body.error());
  EXPECT_EQ(*body, "tls");
  auto second =
      asio::co_spawn(runtime.executor(), HttpClient::create_async({}), asio::use_future).get();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(fetch(*second).value_or(""), "tls");
}

}  // namespace
}  // namespace kestro::net
