#include "kestro/net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "kestro/core/runtime.hpp"
#include "kestro/net/status.hpp"
#include "kestro/net/tls.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"

namespace kestro::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedReply;
using testing::TestHttpServer;

ScriptedReply reply_with(std::string body, std::chrono::milliseconds delay = 0ms,
                         std::optional<std::size_t> stall_after = std::nullopt,
                         bool close_after = false, bool close_without_answer = false) {
  ScriptedReply reply;
  reply.body = std::move(body);
  reply.delay_before_head = delay;
  reply.stall_after_body_bytes = stall_after;
  reply.close_after = close_after;
  reply.close_without_answer = close_without_answer;
  return reply;
}

ScriptedReply no_answer() { return reply_with("", 0ms, std::nullopt, false, true); }

HttpClientConfig with_timeout(std::chrono::milliseconds timeout) {
  HttpClientConfig config;
  config.timeout = timeout;
  return config;
}

HttpClientConfig without_redirects() {
  HttpClientConfig config;
  config.redirect = RedirectPolicy::none();
  return config;
}

HttpClientConfig trusting(const std::string& pem) {
  HttpClientConfig config;
  config.tls.use_system_roots = false;
  config.tls.extra_root_pems = {pem};
  return config;
}

struct Fetched {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
};

class HttpClientTest : public ::testing::Test {
 protected:
  template <class F>
  auto run(F task) {
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }

  std::shared_ptr<HttpClient> client(HttpClientConfig config = {}) {
    auto made = HttpClient::create(std::move(config));
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return *made;
  }

  static HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = *Url::parse(url);
    return request;
  }

  HttpResult<Fetched> fetch(const std::shared_ptr<HttpClient>& c, HttpRequest request) {
    return run([&]() -> asio::awaitable<HttpResult<Fetched>> {
      KESTRO_CO_ASSIGN_OR_RETURN(auto response, co_await c->send(std::move(request)));
      KESTRO_CO_ASSIGN_OR_RETURN(auto body, co_await response.bytes());
      co_return Fetched{response.status(), response.headers(), std::move(body)};
    });
  }

  core::Runtime runtime_{2};
};

TEST_F(HttpClientTest, SendsRequestsWithDefaultHeadersThatRequestHeadersOverride) {
  TestHttpServer server;
  server.on("/plain", ScriptedReply::text(200, "hello"));
  auto c = client();

  auto first = fetch(c, get(server.url("/plain?x=1")));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(first->headers.get("content-type"), "text/plain");

  auto post = get(server.url("/plain"));
  post.method = "POST";
  post.headers.append("Accept", "application/json");
  post.headers.append("x-two", "a");
  post.headers.append("X-Two", "b");
  post.body = "{}";
  ASSERT_TRUE(fetch(c, std::move(post)).has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/plain?x=1");
  EXPECT_EQ(requests[0].headers.get_all("accept"), std::vector<std::string_view>{"*/*"});
  EXPECT_EQ(requests[0].headers.get("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[1].headers.get_all("accept"),
            std::vector<std::string_view>{"application/json"});
  EXPECT_EQ(requests[1].headers.get_all("x-two"), (std::vector<std::string_view>{"a", "b"}));
  // Both exchanges went over one pooled connection.
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, ReturnsEveryStatusToTheCaller) {
  TestHttpServer server;
  auto c = client();
  for (const std::uint16_t status : {204, 299, 300, 404, 500}) {
    server.enqueue(ScriptedReply::text(status, status == 204 ? "" : "body"));
    auto fetched = fetch(c, get(server.url("/s")));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    EXPECT_EQ(fetched->status, status);
  }
}

TEST_F(HttpClientTest, FollowsRedirectChainsUpToTheLimit) {
  TestHttpServer server;
  server.set_handler([&](const testing::RecordedRequest& r) -> std::optional<ScriptedReply> {
    // /hop/N/M redirects N more times, then answers M.
    if (r.path().rfind("/hop/", 0) != 0) return std::nullopt;
    const auto rest = r.path().substr(5);
    const int n = std::stoi(rest.substr(0, rest.find('/')));
    if (n == 0) return ScriptedReply::text(200, "arrived");
    return ScriptedReply::redirect(302, "/hop/" + std::to_string(n - 1) + "/x");
  });
  auto c = client();

  auto ten = fetch(c, get(server.url("/hop/10/x")));
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = fetch(c, get(server.url("/hop/11/x")));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind(), HttpError::Kind::Redirect);
  EXPECT_EQ(
      core::format_error_chain(eleven.error()),
      "error following redirect for url (" + server.url("/hop/1/x") + "); too many redirects");

  auto none = fetch(client(without_redirects()), get(server.url("/hop/1/x")));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(none->headers.get("location"), "/hop/0/x");

  // A redirect without a usable target is an answer like any other.
  server.on("/nowhere", ScriptedReply::text(301, ""));
  auto nowhere = fetch(c, get(server.url("/nowhere")));
  ASSERT_TRUE(nowhere.has_value());
  EXPECT_EQ(nowhere->status, 301);
}

TEST_F(HttpClientTest, RewritesMethodsOnRedirectAndDropsCredentialsAcrossOrigins) {
  TestHttpServer server;
  TestHttpServer other;
  other.on("/landing", ScriptedReply::text(200, "other"));
  server.on("/landing", ScriptedReply::text(200, "same"));
  server.on("/see-other", ScriptedReply::redirect(303, "/landing"));
  server.on("/temporary", ScriptedReply::redirect(307, "/landing"));
  server.on("/away", ScriptedReply::redirect(302, other.url("/landing")));
  auto c = client();

  const auto post = [&](const std::string& path) {
    auto request = get(server.url(path));
    request.method = "POST";
    request.body = "payload";
    request.headers.append("content-type", "text/plain");
    request.headers.append("authorization", "Bearer secret");
    request.headers.append("x-aws-ec2-metadata-token", "token");
    request.headers.append("x-kept", "yes");
    return request;
  };
  ASSERT_TRUE(fetch(c, post("/see-other")).has_value());
  ASSERT_TRUE(fetch(c, post("/temporary")).has_value());
  auto away = fetch(c, post("/away"));
  ASSERT_TRUE(away.has_value());
  EXPECT_EQ(away->body, "other");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  // 303: GET without body or content headers, credentials kept on the same origin.
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_FALSE(requests[1].headers.contains("content-type"));
  EXPECT_EQ(requests[1].headers.get("authorization"), "Bearer secret");
  // 307: method and body kept.
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].body, "payload");
  // To another origin: the credential headers stay behind.
  const auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].method, "GET");
  EXPECT_FALSE(landed[0].headers.contains("authorization"));
  EXPECT_FALSE(landed[0].headers.contains("x-aws-ec2-metadata-token"));
  EXPECT_EQ(landed[0].headers.get("x-kept"), "yes");
  EXPECT_EQ(landed[0].headers.get("host"), "127.0.0.1:" + std::to_string(other.port()));
}

TEST_F(HttpClientTest, TellsAStalledHeadFromAStalledBodyAndFromARefusedConnection) {
  TestHttpServer server;
  server.on("/slow-head", reply_with("late", 5s));
  server.on("/slow-body", reply_with("0123456789", 0ms, 4));
  auto c = client(with_timeout(300ms));

  auto head = fetch(c, get(server.url("/slow-head")));
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind(), HttpError::Kind::Request);
  EXPECT_TRUE(head.error().is_timeout());
  EXPECT_EQ(
      core::format_error_chain(head.error()),
      "error sending request for url (" + server.url("/slow-head") + "); operation timed out");

  auto body = run([&]() -> asio::awaitable<std::pair<std::uint16_t, HttpResult<std::string>>> {
    auto response = co_await c->send(get(server.url("/slow-body")));
    if (!response) co_return std::pair{std::uint16_t{0}, HttpResult<std::string>("")};
    co_return std::pair{response->status(), co_await response->bytes()};
  });
  EXPECT_EQ(body.first, 200);
  ASSERT_FALSE(body.second.has_value());
  EXPECT_EQ(body.second.error().kind(), HttpError::Kind::Body);
  EXPECT_TRUE(body.second.error().is_timeout());
  EXPECT_EQ(body.second.error().message(), "error reading a body from connection");

  // A per-request time-out replaces the client's.
  auto patient = get(server.url("/slow-head"));
  patient.timeout = 50ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch(c, std::move(patient)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);

  // Nothing listens on a port that was just closed.
  std::uint16_t closed_port;
  {
    TestHttpServer gone;
    closed_port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  auto refused = fetch(c, get(url));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_connect());
  EXPECT_FALSE(refused.error().is_timeout());
  EXPECT_EQ(core::format_error_chain(refused.error()),
            "error sending request for url (" + url + "); tcp connect error; Connection refused");
}

// A client told to keep its URL's query out of error texts names scheme, host, port and path
// only, on every failing step; by default the URL is named whole.
TEST_F(HttpClientTest, ErrorTextsLeaveOutTheQueryWhenAsked) {
  TestHttpServer server;
  server.on("/loop", ScriptedReply::redirect(302, "/loop?api_key=secret-in-location"));
  server.on("/closed", no_answer());
  std::uint16_t closed_port;
  {
    TestHttpServer gone;
    closed_port = gone.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  struct Case {
    std::string url;
    // What the text holds in place of the URL, and the cause, with the query left out.
    std::string message;
  };
  const std::vector<Case> cases = {
      {refused + "?api_key=secret-in-query#frag",
       "error sending request for url (" + refused + "); tcp connect error; Connection refused"},
      {server.url("/closed?api_key=secret-in-query"),
       "error sending request for url (" + server.url("/closed") +
           "); connection closed before message completed"},
      {server.url("/loop?api_key=secret-in-query"),
       "error following redirect for url (" + server.url("/loop") + "); too many redirects"},
  };
  HttpClientConfig config;
  config.url_in_errors = UrlInErrors::kWithoutQuery;
  auto without_query = client(config);
  auto whole = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto failed = fetch(without_query, get(c.url));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(core::format_error_chain(failed.error()), c.message);
    // The default names the URL as it was sent or redirected to, query and all.
    auto named_whole = fetch(whole, get(c.url));
    ASSERT_FALSE(named_whole.has_value());
    EXPECT_NE(core::format_error_chain(named_whole.error()).find("api_key=secret-in-"),
              std::string::npos);
  }
}

TEST_F(HttpClientTest, ReconnectsWhenThePooledConnectionWasClosed) {
  TestHttpServer server;
  server.enqueue(reply_with("one", 0ms, std::nullopt, true));
  server.enqueue(reply_with("two"));
  server.enqueue(no_answer());
  server.enqueue(reply_with("four"));
  auto c = client();
  EXPECT_EQ(fetch(c, get(server.url("/"))).value().body, "one");
  EXPECT_EQ(fetch(c, get(server.url("/"))).value().body, "two");
  // The server drops the kept-alive connection without answering; the client retries once.
  EXPECT_EQ(fetch(c, get(server.url("/"))).value().body, "four");
  EXPECT_EQ(server.connections_accepted(), 3u);

  // A POST is not repeated: the server may have acted on it before dropping the connection.
  server.enqueue(no_answer());
  auto post = get(server.url("/"));
  post.method = "POST";
  EXPECT_FALSE(fetch(c, std::move(post)).has_value());
  EXPECT_EQ(server.requests().size(), 5u);

  server.enqueue(no_answer());
  auto dropped = fetch(c, get(server.url("/")));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(core::format_error_chain(dropped.error()),
            "error sending request for url (" + server.url("/") +
                "); connection closed before message completed");
}

TEST_F(HttpClientTest, CancellationClosesTheSocket) {
  TestHttpServer server;
  server.on("/never", reply_with("", 10s));
  auto c = client();
  // A cancellation signal is not thread-safe: the request and every emission run on one strand.
  const auto strand = asio::make_strand(runtime_.executor());
  asio::cancellation_signal signal;
  bool done = false;  // on the strand
  std::promise<bool> finished;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<bool> {
        auto response = co_await c->send(get(server.url("/never")));
        co_return response.has_value();
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, bool ok) {
        done = true;
        finished.set_value(ok);
      }));
  while (server.requests().empty()) std::this_thread::sleep_for(1ms);
  // The server has the request, yet the client may still be between writing it and reading the
  // answer, where a cancellation has no operation to act on: emit until one takes.
  auto outcome = finished.get_future();
  do {
    asio::post(strand, [&] {
      if (!done) signal.emit(asio::cancellation_type::terminal);
    });
  } while (outcome.wait_for(10ms) != std::future_status::ready);
  EXPECT_FALSE(outcome.get());
  EXPECT_TRUE(server.wait_for_client_closes(1, 5s));
  // Nothing posted may outlive the signal.
  std::promise<void> drained;
  asio::post(strand, [&] { drained.set_value(); });
  drained.get_future().wait();
}

TEST_F(HttpClientTest, VerifiesTlsPeersAgainstConfiguredRoots) {
  testing::TestCa ca;
  testing::TestCa stranger("Untrusted CA");
  TestHttpServer trusted(ca.issue_server());
  TestHttpServer untrusted(stranger.issue_server());
  TestHttpServer misnamed(ca.issue_server({"other.example"}, {}));
  for (auto* server : {&trusted, &untrusted, &misnamed})
    server->on("/", ScriptedReply::text(200, "tls"));

  auto c = client(trusting(ca.certificate_pem()));
  auto ok = fetch(c, get(trusted.url("/")));
  ASSERT_TRUE(ok.has_value()) << core::format_error_chain(ok.error());
  EXPECT_EQ(ok->body, "tls");
  // By name: SNI and a DNS name check.
  auto by_name = fetch(c, get("https://localhost:" + std::to_string(trusted.port()) + "/"));
  ASSERT_TRUE(by_name.has_value()) << core::format_error_chain(by_name.error());

  auto bad_issuer = fetch(c, get(untrusted.url("/")));
  ASSERT_FALSE(bad_issuer.has_value());
  EXPECT_TRUE(bad_issuer.error().is_connect());
  EXPECT_NE(core::format_error_chain(bad_issuer.error())
                .find("tls handshake failed; certificate verify failed"),
            std::string::npos)
      << core::format_error_chain(bad_issuer.error());

  auto bad_name = fetch(c, get(misnamed.url("/")));
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_NE(core::format_error_chain(bad_name.error()).find("IP address mismatch"),
            std::string::npos)
      << core::format_error_chain(bad_name.error());

  // The system roots come from SSL_CERT_FILE: with the test CA there, a default client trusts it.
  {
    testing::ScopedSystemRoots roots(ca.certificate_pem());
    EXPECT_TRUE(fetch(client(), get(trusted.url("/"))).has_value());
    auto pems = trusted_root_pems();
    ASSERT_TRUE(pems.has_value());
    EXPECT_EQ(*pems, ca.certificate_pem());
    EXPECT_EQ(count_pem_certificates(*trusted_root_pems({stranger.certificate_pem()})).value(), 2u);
  }
  EXPECT_FALSE(fetch(client(), get(trusted.url("/"))).has_value());
  EXPECT_FALSE(HttpClient::create(trusting("not a certificate")).has_value());
}

TEST_F(HttpClientTest, ClientsWithTheSameTlsSettingsShareIdleConnections) {
  testing::TestCa ca;
  testing::TestCa other("Other CA");
  TestHttpServer server(ca.issue_server());
  server.on("/", ScriptedReply::text(200, "tls"));
  auto settings = trusting(ca.certificate_pem());
  settings.redirect = RedirectPolicy::none();
  auto first = client(settings);
  ASSERT_TRUE(fetch(first, get(server.url("/"))).has_value());
  // Another client, other request settings, the same roots: the first one's connection, even
  // after that client is gone.
  first.reset();
  ASSERT_TRUE(fetch(client(trusting(ca.certificate_pem())), get(server.url("/"))).has_value());
  EXPECT_EQ(server.connections_accepted(), 1u);

  // A connection that carried Negotiate or NTLM, which may authenticate the connection itself,
  // serves no other request.
  for (const char* authorization : {"Negotiate YIIC", "ntlm TlRMTVNT"}) {
    const std::size_t before = server.connections_accepted();
    auto bound = get(server.url("/"));
    bound.headers.append("authorization", authorization);
    ASSERT_TRUE(fetch(client(settings), std::move(bound)).has_value());
    ASSERT_TRUE(fetch(client(settings), get(server.url("/"))).has_value());
    EXPECT_EQ(server.connections_accepted(), before + 1) << authorization;
  }
  auto bearer = get(server.url("/"));
  bearer.headers.append("authorization", "Bearer t");
  ASSERT_TRUE(fetch(client(settings), std::move(bearer)).has_value());
  ASSERT_TRUE(fetch(client(settings), get(server.url("/"))).has_value());
  const std::size_t shared = server.connections_accepted();

  // Other roots, or a client certificate, never take a connection made without them.
  auto wider = trusting(ca.certificate_pem());
  wider.tls.extra_root_pems.push_back(other.certificate_pem());
  ASSERT_TRUE(fetch(client(wider), get(server.url("/"))).has_value());
  EXPECT_EQ(server.connections_accepted(), shared + 1);
  auto with_identity = trusting(ca.certificate_pem());
  const auto identity = other.issue_client("kestro-agent-7");
  with_identity.tls.client_certificate_chain_pem = identity.chain_pem;
  with_identity.tls.client_private_key_pem = identity.private_key_pem;
  ASSERT_TRUE(fetch(client(with_identity), get(server.url("/"))).has_value());
  EXPECT_EQ(server.connections_accepted(), shared + 2);
}

TEST_F(HttpClientTest, PresentsItsClientCertificateToAServerThatRequiresOne) {
  testing::TestCa ca;
  testing::TestCa client_ca("Kestro Client CA");
  testing::TestCa stranger("Untrusted Client CA");
  TestHttpServer server(ca.issue_server(), client_ca.certificate_pem());
  server.on("/", ScriptedReply::text(200, "mutual"));
  const auto identity = client_ca.issue_client("kestro-agent-7");
  const auto with_identity = [&](const testing::IssuedCertificate& certificate) {
    auto config = trusting(ca.certificate_pem());
    config.tls.client_certificate_chain_pem = certificate.chain_pem;
    config.tls.client_private_key_pem = certificate.private_key_pem;
    return config;
  };

  auto ok = fetch(client(with_identity(identity)), get(server.url("/")));
  ASSERT_TRUE(ok.has_value()) << core::format_error_chain(ok.error());
  EXPECT_EQ(ok->body, "mutual");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].client_certificate_subject, "CN=kestro-agent-7");

  // The server ends the handshake of a client without a certificate, or with one it cannot
  // verify, before any request reaches it. Under TLS 1.3 the client has finished its side of the
  // handshake by then and reads the server's alert in place of the response head.
  struct Case {
    const char* name;
    HttpClientConfig config;
    const char* text;
  };
  const Case refused[] = {
      {"no certificate", trusting(ca.certificate_pem()), "certificate required"},
      {"untrusted issuer", with_identity(stranger.issue_client("kestro-agent-7")), "unknown ca"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto result = fetch(client(c.config), get(server.url("/")));
    ASSERT_FALSE(result.has_value());
    const std::string text = core::format_error_chain(result.error());
    EXPECT_EQ(text.rfind("error sending request for url (" + server.url("/") + "); ", 0), 0u)
        << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
  EXPECT_EQ(server.requests().size(), 1u);

  // A half-configured or mismatched identity is refused when the client is made.
  auto key_only = trusting(ca.certificate_pem());
  key_only.tls.client_private_key_pem = identity.private_key_pem;
  auto mismatched = with_identity(identity);
  mismatched.tls.client_private_key_pem = client_ca.issue_client("other").private_key_pem;
  for (const auto& config : {key_only, mismatched}) {
    auto made = HttpClient::create(config);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), HttpError::Kind::Builder);
  }
  EXPECT_EQ(core::format_error_chain(HttpClient::create(key_only).error()),
            "builder error; a client certificate needs both a chain and a key");
}

TEST_F(HttpClientTest, BoundsTheTlsHandshakeByTheConnectTimeOut) {
  // A listener that never accepts: TCP connects through the backlog, the handshake never ends.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  HttpClientConfig config;
  config.connect_timeout = 200ms;
  const std::string url =
      "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  auto result = fetch(client(config), get(url));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_connect());
  EXPECT_TRUE(result.error().is_timeout());
  EXPECT_EQ(core::format_error_chain(result.error()),
            "error sending request for url (" + url + "); operation timed out");
}

// A peer that answers one connection with `answer` byte for byte once the request head is in,
// then closes it.
class RawPeer {
 public:
  explicit RawPeer(std::string answer)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        port_(acceptor_.local_endpoint().port()),
        thread_([this, answer = std::move(answer)] { serve(answer); }) {}
  ~RawPeer() { thread_.join(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve(const std::string& answer) {
    asio::ip::tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    std::string request;
    char buffer[1024];
    while (!ec && request.find("\r\n\r\n") == std::string::npos) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      request.append(buffer, n);
    }
    if (!ec) asio::write(socket, asio::buffer(answer), ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::thread thread_;
};

TEST_F(HttpClientTest, RefusesAStatusCodeBelow100) {
  // Three digits that are no status code (found by net_http_response_fuzz: "023" came back as 23).
  for (const std::string status : {"023", "000", "099"}) {
    RawPeer peer("HTTP/1.1 " + status + " Odd\r\ncontent-length: 2\r\n\r\nok");
    auto result = fetch(client(), get(peer.url()));
    ASSERT_FALSE(result.has_value()) << status;
    EXPECT_EQ(result.error().kind(), HttpError::Kind::Request) << status;
    EXPECT_EQ(
        core::format_error_chain(result.error()),
        "error sending request for url (" + peer.url() + "); invalid HTTP status-code parsed");
  }
  // The codes above the registered ones are still status codes.
  RawPeer peer("HTTP/1.1 999 Custom\r\ncontent-length: 2\r\n\r\nok");
  auto result = fetch(client(), get(peer.url()));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->status, 999);
  EXPECT_EQ(result->body, "ok");
}

// A body past the limit fails the exchange as soon as the head announces it, or, when the client
// leaves the limit to the body read, only that read; a body without an announced length is
// bounded while it is read either way.
TEST_F(HttpClientTest, EnforcesTheBodyLimitWithTheHeadOrWithTheBodyRead) {
  const std::string over(17, 'x');
  struct Case {
    std::string name;
    std::string answer;
    bool announced;
  };
  const std::vector<Case> cases = {
      {"announced length", "HTTP/1.1 200 OK\r\ncontent-length: 17\r\n\r\n" + over, true},
      {"chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n11\r\n" + over + "\r\n0\r\n\r\n",
       false},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + over, false},
  };
  struct Outcome {
    std::uint16_t status = 0;  // 0: send() failed
    HttpResult<std::string> body = std::string();
  };
  const auto exchange = [&](const std::shared_ptr<HttpClient>& c, const std::string& url) {
    return run([&]() -> asio::awaitable<Outcome> {
      auto response = co_await c->send(get(url));
      if (!response) co_return Outcome{0, core::unexpected(response.error())};
      auto body = co_await response->bytes();
      co_return Outcome{response->status(), std::move(body)};
    });
  };
  for (const auto check : {BodyLimitCheck::kWithHead, BodyLimitCheck::kWithBody}) {
    HttpClientConfig config;
    config.max_body_bytes = 16;
    config.body_limit_check = check;
    auto c = client(config);
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name + (check == BodyLimitCheck::kWithHead ? " with head" : " with body"));
      RawPeer peer(k.answer);
      const auto outcome = exchange(c, peer.url());
      ASSERT_FALSE(outcome.body.has_value());
      if (k.announced && check == BodyLimitCheck::kWithHead) {
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.body.error().kind(), HttpError::Kind::Request);
        EXPECT_EQ(core::format_error_chain(outcome.body.error()),
                  "error sending request for url (" + peer.url() + "); body limit exceeded");
      } else {
        EXPECT_EQ(outcome.status, 200);
        EXPECT_TRUE(outcome.body.error().is_body());
        EXPECT_EQ(core::format_error_chain(outcome.body.error()),
                  "error reading a body from connection; body limit exceeded");
      }
    }
    // A body of exactly the limit is read whole.
    RawPeer fits("HTTP/1.1 200 OK\r\ncontent-length: 16\r\n\r\n" + over.substr(1));
    const auto outcome = exchange(c, fits.url());
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body.value_or("<failed>"), over.substr(1));
  }
}

TEST(Status, GivesReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(reason_phrase(418), "I'm a teapot");
}

TEST(Headers, ChecksNamesAndValues) {
  EXPECT_EQ(parse_header_name("X-Custom_Header").value(), "x-custom_header");
  for (const std::string_view bad : {"", "a b", "a:b", "caf\xc3\xa9", "a\n"}) {
    EXPECT_EQ(parse_header_name(bad).error().message(), "invalid HTTP header name") << bad;
  }
  EXPECT_TRUE(check_header_value("text\twith tab \x80\xff").has_value());
  for (const std::string_view bad : {std::string_view("a\nb"), std::string_view("a\rb"),
                                     std::string_view("a\0b", 3), std::string_view("\x7f")}) {
    EXPECT_EQ(check_header_value(bad).error().message(), "failed to parse header value");
  }
}

}  // namespace
}  // namespace kestro::net
