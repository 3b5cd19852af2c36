// Forwarding to a real server workload on loopback: plain and TLS, the trust anchors, the time
// limits (shortened, never waited out at full length) and what a failure leaves in the context.
#include "kestro/proxy/protocols/http/filters/connect_to_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestro/proxy/protocols/http/trust_anchors.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy/protocols/http/body_test_support.hpp"
#include "kestro/testing/proxy/protocols/shared/client_watch_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http::filters {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using core::log::Level;

constexpr std::string_view kTarget = "kestro_proxy::protocols::http::filters::connect_to_server";

WorkloadMessage request_for(std::string uri, std::string host) {
  HttpRequest request;
  request.head.method(beast_http::verb::get);
  request.head.target(uri);
  request.head.version(11);
  request.head.set(beast_http::field::host, host);
  WorkloadMessage message;
  message.request = std::move(request);
  return message;
}

// Forwards the message's request as the chain does; a failure, the 504 it leaves, is the text of
// the context's error.
core::Result<HttpResponse> forwarded(WorkloadMessage message, ForwardingLimits limits = {}) {
  shared::BaseContext context;
  context.client_watch = shared::testing::no_client_watch();
  testing::run(ConnectToServer(limits).send_out_request(message, context));
  if (context.error_message) {
    EXPECT_EQ(message.response->head.result_int(), 504);
    return core::fail(*context.error_message);
  }
  return std::move(*message.response);
}

std::string read_body(HttpResponse& response) {
  auto bytes = testing::run(response.body.read_whole());
  return bytes ? std::string(*bytes) : "<" + bytes.error().message() + ">";
}

// Installs trust anchors for one test and puts the empty set back afterwards.
struct ScopedAnchors {
  explicit ScopedAnchors(std::string_view pem) {
    auto anchors = ServerTrustAnchors::from_pem(pem);
    EXPECT_TRUE(anchors.has_value());
    testing::run(install_server_trust_anchors(*anchors));
  }
  ~ScopedAnchors() {
    testing::run(install_server_trust_anchors(*ServerTrustAnchors::from_pem("")));
  }
};

TEST(ConnectToServerTest, ForwardsAndRecordsTheServerWorkloadsAddress) {
  testing::TestHttpServer server;
  server.on("/p", testing::ScriptedReply::text(200, "hello"));
  shared::BaseContext context;
  context.client_watch = shared::testing::no_client_watch();
  auto message = request_for(server.url("/p?q=1"), "127.0.0.1");
  ConnectToServer forwarding;
  testing::run(forwarding.send_out_request(message, context));
  EXPECT_FALSE(message.request);
  ASSERT_TRUE(message.response);
  EXPECT_EQ(message.response->head.result_int(), 200);
  ASSERT_TRUE(message.response->remote_addr);
  EXPECT_EQ(message.response->remote_addr->port(), server.port());
  EXPECT_EQ(read_body(*message.response), "hello");
  EXPECT_FALSE(context.error_message);
  EXPECT_EQ(server.requests().at(0).target, "/p?q=1");
}

TEST(ConnectToServerTest, ThePathAndQueryReachTheServerByteForByte) {
  testing::TestHttpServer server;
  // What APIs write, RFC 3986's unwise bytes, escapes and dot segments: none is re-encoded or
  // resolved on the way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/items?filter[status]=open", "/items?filter[status]=open"},
      {"/items?fields=a|b", "/items?fields=a|b"},
      {"/search?q={x}", "/search?q={x}"},
      {"/x?x=a^b", "/x?x=a^b"},
      {"/a[1]/b|c?q=\"<>\"&b=\\&t=`", "/a[1]/b|c?q=\"<>\"&b=\\&t=`"},
      {"/a/../b/%2e/%7c%7C?x=%20+&p=100%#frag", "/a/../b/%2e/%7c%7C?x=%20+&p=100%"},
      {"?q={x}", "/?q={x}"},
      {"", "/"},
  };
  for (const auto& [path_and_query, forwarded] : cases) {
    SCOPED_TRACE(path_and_query);
    shared::BaseContext context;
    context.client_watch = shared::testing::no_client_watch();
    auto message = request_for(server.url("") + path_and_query, "127.0.0.1");
    testing::run(ConnectToServer().send_out_request(message, context));
    ASSERT_TRUE(message.response) << context.error_message.value_or("");
    EXPECT_FALSE(context.error_message) << *context.error_message;
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().target, forwarded);
  }
  EXPECT_EQ(server.requests().size(), cases.size());
}

TEST(ConnectToServerTest, ProxyCredentialsAndHopByHopFieldsStayWithThisHop) {
  testing::TestHttpServer server;
  server.on("/p", testing::ScriptedReply::text(200, "ok"));
  shared::BaseContext context;
  context.client_watch = shared::testing::no_client_watch();
  auto message = request_for(server.url("/p"), "127.0.0.1");
  auto& head = message.request->head;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Proxy-Authorization", "Basic dXNlcjpwYXNz"},
           {"Proxy-Connection", "keep-alive"},
           {"Keep-Alive", "timeout=5"},
           {"Connection", "keep-alive, X-Hop"},
           {"connection", "x-second-hop"},
           {"x-hop", "named"},
           {"X-Second-Hop", "named too"},
           {"X-Trace", "1"},
           {"x-trace", "2"},
           {"Authorization", "Bearer for-the-server"},
           {"Accept", "*/*"}}) {
    head.insert(name, value);
  }

  testing::run(ConnectToServer().send_out_request(message, context));

  ASSERT_TRUE(message.response);
  EXPECT_EQ(message.response->head.result_int(), 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Everything else arrives as sent (names as the server reads them, in lower case). The
  // client's Connection fields go with the fields they name; the engine's own asks the server to
  // close.
  const std::vector<net::HeaderMap::Entry> expected = {
      {"host", "127.0.0.1"}, {"x-trace", "1"},
      {"x-trace", "2"},      {"authorization", "Bearer for-the-server"},
      {"accept", "*/*"},     {"connection", "close"}};
  const auto& received = requests[0].headers;
  EXPECT_EQ(std::vector<net::HeaderMap::Entry>(received.begin(), received.end()), expected);
}

// The client's Connection field belongs to its hop, whatever a signature of its own says: the
// server workload gets the engine's.
TEST(ConnectToServerTest, TheClientsConnectionFieldNeverPassesEvenWhenSigned) {
  testing::TestHttpServer server;
  server.on("/p", testing::ScriptedReply::text(200, "ok"));
  const std::string credential =
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260101/us-east-1/s3/aws4_request, ";
  struct Case {
    std::string query;
    std::string authorization;
    std::string connection;
  };
  const std::vector<Case> cases = {
      {"", credential + "SignedHeaders=connection;host;x-amz-date, Signature=00", "close"},
      {"", credential + "SignedHeaders=host;x-amz-date, Signature=00", "close"},
      {"?X-Amz-SignedHeaders=Connection%3Bhost&X-Amz-Signature=00", "", "close"},
      {"?X-Amz-SignedHeaders=host&X-Amz-Signature=00", "", "close"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.query + c.authorization);
    shared::BaseContext context;
    context.client_watch = shared::testing::no_client_watch();
    auto message = request_for(server.url("/p" + c.query), "127.0.0.1");
    message.request->head.set(beast_http::field::connection, "keep-alive");
    if (!c.authorization.empty()) {
      message.request->head.set(beast_http::field::authorization, c.authorization);
    }
    testing::run(ConnectToServer().send_out_request(message, context));
    ASSERT_TRUE(message.response);
    EXPECT_EQ(message.response->head.result_int(), 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests[i].headers.get("connection").value_or("<none>"), c.connection);
  }
}

TEST(ConnectToServerTest, HttpsIsVerifiedAgainstTheInstalledAnchors) {
  testing::TestCa ca;
  testing::TestHttpServer server(ca.issue_server({"localhost"}, {"127.0.0.1"}));
  server.on("/", testing::ScriptedReply::text(200, "secure"));
  {
    ScopedAnchors anchors(ca.certificate_pem());
    shared::BaseContext context;
    context.client_watch = shared::testing::no_client_watch();
    auto message = request_for(server.url("/"), "127.0.0.1");
    testing::run(ConnectToServer().send_out_request(message, context));
    ASSERT_TRUE(message.response);
    EXPECT_EQ(message.response->head.result_int(), 200);
    EXPECT_EQ(read_body(*message.response), "secure");
  }
  // With the empty set nothing verifies: 504 and the reason in the context.
  testing::LogCapture logs;
  shared::BaseContext context;
  context.client_watch = shared::testing::no_client_watch();
  auto message = request_for(server.url("/"), "127.0.0.1");
  testing::run(ConnectToServer().send_out_request(message, context));
  ASSERT_TRUE(message.response);
  EXPECT_EQ(message.response->head.result_int(), 504);
  EXPECT_TRUE(context.response_produced);
  ASSERT_TRUE(context.error_message);
  EXPECT_NE(context.error_message->find("certificate verify failed"), std::string::npos);
  EXPECT_EQ(context.event_severity, directive::EventSeverity::kError);
  const auto records = logs.records_for(std::string(kTarget));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Error);
  EXPECT_EQ(records[0].message,
            "Error occurred while attempting to connect to the server workload " +
                *context.error_message);
}

// Forwarding goes to the destination decided for the request, whatever its target's text says,
// and checks the server's certificate against that destination's name.
TEST(ConnectToServerTest, GoesToTheDecidedDestinationAndChecksItsName) {
  testing::TestCa ca;
  testing::TestHttpServer server(ca.issue_server({"localhost"}, {}));
  server.on("/p", testing::ScriptedReply::text(200, "secure"));
  ScopedAnchors anchors(ca.certificate_pem());
  struct Case {
    std::string name;
    std::string host;
    shared::Destination::HostKind kind;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"the name the certificate names", "localhost", shared::Destination::HostKind::kName, 200},
      // The address is not in the certificate: the name check fails, nothing is sent.
      {"an address the certificate does not name", "127.0.0.1",
       shared::Destination::HostKind::kIpv4, 504},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared::BaseContext context;
    context.client_watch = shared::testing::no_client_watch();
    auto& decision = context.target.destination();
    decision.outcome = shared::DestinationDecision::Outcome::kDecided;
    decision.value = shared::Destination{"https", c.host, c.kind, server.port()};
    // The target's own text names another host and port: it gives the path and query alone.
    auto message = request_for("http://127%2E0%2E0%2E1:1/p?q=1", "localhost");
    testing::run(ConnectToServer().send_out_request(message, context));
    ASSERT_TRUE(message.response);
    EXPECT_EQ(message.response->head.result_int(), c.status) << context.error_message.value_or("");
    if (c.status == 504) {
      ASSERT_TRUE(context.error_message);
      EXPECT_NE(context.error_message->find("certificate verify failed"), std::string::npos);
    }
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/p?q=1");
}

TEST(ConnectToServerTest, FailuresBecome504WithTheirReason) {
  testing::TestHttpServer slow;
  auto stalled = testing::ScriptedReply::text(200, "late");
  stalled.delay_before_head = std::chrono::milliseconds(2000);
  slow.on("/slow", stalled);
  // A listener that never accepts: TCP completes in the kernel, TLS never starts.
  asio::ip::tcp::acceptor silent(testing::test_runtime().io_context(),
                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  struct Case {
    std::string uri;
    std::string reason;
    // The connect limit covers the name's lookup, which asks the machine's name servers: on a
    // busy machine they may take longer than the short limit the other rows use.
    std::chrono::milliseconds connect{300};
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/file", "unsupported URI scheme: ftp"},
      {"/origin-form", "the request URI is not an absolute URI with a host"},
      {fmt::format("https://127.0.0.1:{}/", silent.local_endpoint().port()),
       "error trying to connect: operation timed out"},
      // The request is out and the answer does not come: the wait for its head timed out.
      {slow.url("/slow"),
       "error waiting for the response head: operation timed out after 300 ms without progress"},
      // A host name that begins like an IPv4 address is looked up as a name (".invalid" never
      // resolves), not taken for the address with the rest as a path.
      {fmt::format("http://127.0.0.1.invalid:{}/p", slow.port()),
       "error trying to connect: dns error: ", std::chrono::milliseconds(20000)},
  };
  ForwardingLimits limits;
  limits.progress = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    limits.connect = c.connect;
    shared::BaseContext context;
    context.client_watch = shared::testing::no_client_watch();
    auto message = request_for(c.uri, "127.0.0.1");
    testing::run(ConnectToServer(limits).send_out_request(message, context));
    ASSERT_TRUE(message.response);
    EXPECT_EQ(message.response->head.result_int(), 504);
    EXPECT_EQ(message.response->body.bytes(), "");
    ASSERT_TRUE(context.error_message);
    EXPECT_TRUE(context.error_message->starts_with(c.reason)) << *context.error_message;
  }
}

// A time-out names the step that met it: the connection is not the only thing that can take too
// long, and a request whose connection succeeded is not logged as a connect failure.
TEST(ConnectToServerTest, ATimeOutNamesTheStepThatTimedOut) {
  using namespace std::chrono_literals;
  asio::io_context io;
  // With its accept queue full, a listener leaves further connects pending.
  asio::ip::tcp::acceptor full(io, asio::ip::tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  asio::ip::tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  // Connects complete in the kernel, and nothing is ever read or answered.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  testing::TestHttpServer stalling;
  auto stalled = testing::ScriptedReply::text(200, "0123456789");
  stalled.stall_after_body_bytes = 2;
  stalling.on("/stalls", stalled);
  const std::string silent_uri =
      fmt::format("http://127.0.0.1:{}/", silent.local_endpoint().port());

  ForwardingLimits limits;
  limits.connect = 300ms;
  limits.progress = 300ms;
  struct Case {
    std::string name;
    std::string uri;
    // Bytes of a body in hand, more than the socket buffers take.
    std::size_t body_bytes = 0;
    std::optional<std::string> failure;
    std::optional<std::string> body_failure;
  };
  const std::vector<Case> cases = {
      {"connect", fmt::format("http://127.0.0.1:{}/", full.local_endpoint().port()), 0,
       "error trying to connect: operation timed out after 300 ms"},
      {"sending the request", silent_uri, 64u << 20,
       "error sending the request: operation timed out after 300 ms without progress"},
      {"waiting for the response head", silent_uri, 0,
       "error waiting for the response head: operation timed out after 300 ms without progress"},
      {"reading the response body", stalling.url("/stalls"), 0, std::nullopt,
       "error reading a body from connection: operation timed out after 300 ms without progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    shared::BaseContext context;
    context.client_watch = shared::testing::no_client_watch();
    auto message = request_for(c.uri, "127.0.0.1");
    if (c.body_bytes > 0) {
      message.request->head.method(beast_http::verb::post);
      message.request->head.set(beast_http::field::content_length, std::to_string(c.body_bytes));
      message.request->body = Body(std::string(c.body_bytes, 'b'));
    }
    testing::run(ConnectToServer(limits).send_out_request(message, context));
    ASSERT_TRUE(message.response);
    if (c.failure) {
      EXPECT_EQ(message.response->head.result_int(), 504);
      EXPECT_EQ(context.error_message, c.failure);
      EXPECT_TRUE(logs.contains(
          Level::Error, kTarget,
          "Error occurred while attempting to connect to the server workload " + *c.failure));
      continue;
    }
    EXPECT_EQ(message.response->head.result_int(), 200);
    EXPECT_FALSE(context.error_message);
    const auto body = testing::run(message.response->body.read_whole());
    ASSERT_FALSE(body.has_value());
    ASSERT_FALSE(body.error().causes().empty());
    EXPECT_EQ(body.error().causes().front(), *c.body_failure);
  }
}

// A watch that only counts what it is asked to do.
class RecordingWatch final : public shared::ClientWatch {
 public:
  void watch() override { ++watches; }
  void unwatch() override { ++unwatches; }
  int watches = 0;
  int unwatches = 0;
};

// A body that streams in, two pieces, and notes whether the client was watched while it was read.
class WatchedBody final : public BodySource {
 public:
  explicit WatchedBody(const RecordingWatch& watch) : watch_(watch) {}
  asio::awaitable<core::Result<std::size_t>> read_some(asio::mutable_buffer out) override {
    if (watch_.watches > 0) read_while_watched = true;
    if (pieces_ == 0) co_return std::size_t{0};
    --pieces_;
    std::memcpy(out.data(), "abc", 3);
    co_return std::size_t{3};
  }
  static inline bool read_while_watched = false;

 private:
  const RecordingWatch& watch_;
  int pieces_ = 2;
};

// The client is watched only once nothing more is to be read from it, and no longer than the wait
// for the answer's head: at once for a request without a body still to come, else once its body
// has been sent on.
TEST(ConnectToServerTest, TheClientIsWatchedOnlyWhileTheAnswerIsAwaited) {
  testing::TestHttpServer server;
  server.on("/p", testing::ScriptedReply::text(200, "ok"));
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "a body that streams in" : "no body");
    const std::size_t before = server.requests().size();
    RecordingWatch watch;
    shared::BaseContext context;
    context.client_watch = &watch;
    auto message = request_for(server.url("/p"), "127.0.0.1");
    if (streamed) {
      message.request->head.method(beast_http::verb::post);
      message.request->head.set(beast_http::field::content_length, "6");
      message.request->body = Body(std::make_unique<WatchedBody>(watch));
    }
    testing::run(ConnectToServer().send_out_request(message, context));
    ASSERT_TRUE(message.response);
    EXPECT_EQ(message.response->head.result_int(), 200);
    EXPECT_EQ(watch.watches, 1);
    EXPECT_EQ(watch.unwatches, 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    if (streamed) {
      EXPECT_EQ(requests.back().body, "abcabc");
      EXPECT_FALSE(WatchedBody::read_while_watched);
    }
  }
}

// A port on which nothing listens: bound, then closed again.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A failure is logged as an error of the server workload's only when it is one: a client whose
// body breaks off mid-upload is not the server workload's fault.
TEST(ConnectToServerTest, AClientsBrokenBodyIsNoErrorOfTheServerWorkload) {
  testing::TestHttpServer server;
  server.on("/up", testing::ScriptedReply::text(200, "ok"));
  struct Case {
    std::string name;
    std::string uri;
    std::string reason;
    bool server_workload_error;
  };
  const std::vector<Case> cases = {
      {"the client's body breaks off", server.url("/up"), "error sending the request", false},
      {"the server workload refuses the connection",
       fmt::format("http://127.0.0.1:{}/up", closed_port()),
       "error trying to connect: tcp connect error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    shared::BaseContext context;
    context.client_watch = shared::testing::no_client_watch();
    auto message = request_for(c.uri, "127.0.0.1");
    message.request->head.method(beast_http::verb::post);
    message.request->head.set(beast_http::field::content_length, "100000");
    message.request->body = Body(std::make_unique<testing_support::PieceSource>(
        std::deque<std::string>{std::string(20000, 'u')}, true));
    testing::run(ConnectToServer().send_out_request(message, context));
    ASSERT_TRUE(message.response);
    // What the response chain and the access event see is the same either way.
    EXPECT_EQ(message.response->head.result_int(), 504);
    ASSERT_TRUE(context.error_message);
    EXPECT_TRUE(context.error_message->starts_with(c.reason)) << *context.error_message;
    EXPECT_EQ(context.event_severity, directive::EventSeverity::kError);
    std::size_t errors = 0;
    for (const auto& record : logs.records_for(kTarget)) {
      if (record.level != Level::Error) continue;
      ++errors;
      EXPECT_TRUE(record.message.starts_with(
          "Error occurred while attempting to connect to the server workload "))
          << record.message;
    }
    EXPECT_EQ(errors, c.server_workload_error ? 1u : 0u);
  }
}

TEST(ConnectToServerTest, ARefusedConnectionAndOneNeverAnsweredKeepTheirTexts) {
  // With its accept queue full, a listener drops further connection attempts: the connect stays
  // pending until the limit ends it.
  asio::io_context io;
  asio::ip::tcp::acceptor full(io, asio::ip::tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  asio::ip::tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  struct Case {
    std::string uri;
    std::string reason;
    bool waits_out_the_limit;
  };
  const std::vector<Case> cases = {
      {fmt::format("http://127.0.0.1:{}/", closed_port()),
       "error trying to connect: tcp connect error: Connection refused", false},
      {fmt::format("http://127.0.0.1:{}/", full.local_endpoint().port()),
       "error trying to connect: operation timed out after 400 ms", true},
      {fmt::format("https://127.0.0.1:{}/", full.local_endpoint().port()),
       "error trying to connect: operation timed out after 400 ms", true},
  };
  ForwardingLimits limits;
  limits.connect = std::chrono::milliseconds(400);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    shared::BaseContext context;
    context.client_watch = shared::testing::no_client_watch();
    auto message = request_for(c.uri, "127.0.0.1");
    const auto start = std::chrono::steady_clock::now();
    testing::run(ConnectToServer(limits).send_out_request(message, context));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(message.response);
    EXPECT_EQ(message.response->head.result_int(), 504);
    EXPECT_EQ(context.error_message, c.reason);
    if (c.waits_out_the_limit) {
      EXPECT_GE(took, limits.connect);
      EXPECT_LT(took, std::chrono::seconds(20));
    }
  }
}

// The TCP connections in TIME-WAIT on this host from local port `local` to remote port `remote`.
bool in_time_wait(std::uint16_t local, std::uint16_t remote) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local_address, remote_address, state;
      fields >> slot >> local_address >> remote_address >> state;
      const auto port_of = [](const std::string& address) {
        return static_cast<std::uint16_t>(
            std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
      };
      if (state == "06" && port_of(local_address) == local && port_of(remote_address) == remote) {
        return true;
      }
    }
  }
  return false;
}

TEST(ConnectToServerTest, TheServerWorkloadIsAskedToCloseAndSoKeepsTheTimeWait) {
  // A server workload that closes its connection after the answer when the request asks it to,
  // and otherwise waits for the next request, as HTTP/1.1 servers do.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t server_port = acceptor.local_endpoint().port();
  std::string head;
  std::uint16_t proxy_port = 0;
  std::thread server([&] {
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;
    proxy_port = socket.remote_endpoint(ec).port();
    char byte;
    while (!head.ends_with("\r\n\r\n") && socket.read_some(asio::buffer(&byte, 1), ec) == 1) {
      head += byte;
    }
    const bool asked_to_close = head.find("\r\nConnection: close\r\n") != std::string::npos;
    const std::string answer = std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") +
                               (asked_to_close ? "Connection: close\r\n" : "") + "\r\nok";
    asio::write(socket, asio::buffer(answer), ec);
    if (asked_to_close) return;
    while (socket.read_some(asio::buffer(&byte, 1), ec) == 1) {
    }
  });

  shared::BaseContext context;
  context.client_watch = shared::testing::no_client_watch();
  auto message = request_for(fmt::format("http://127.0.0.1:{}/", server_port), "127.0.0.1");
  message.request->head.version(10);
  message.request->head.set(beast_http::field::connection, "keep-alive");
  testing::run(ConnectToServer().send_out_request(message, context));
  ASSERT_TRUE(message.response);
  EXPECT_EQ(message.response->head.result_int(), 200) << context.error_message.value_or("");
  // The server workload's "close" concerned its own connection: the client's is not touched.
  EXPECT_EQ(message.response->head.count(beast_http::field::connection), 0u);
  EXPECT_EQ(read_body(*message.response), "ok");
  message.response.reset();
  server.join();
  EXPECT_TRUE(head.starts_with("GET / HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;

  // Whichever side closed first holds the TIME-WAIT: the server workload's port, not the
  // proxy's.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!in_time_wait(server_port, proxy_port) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(in_time_wait(server_port, proxy_port));
  EXPECT_FALSE(in_time_wait(proxy_port, server_port));
}

TEST(ConnectToServerTest, AnAnsweredRequestIsNotSent) {
  testing::LogCapture logs;
  shared::BaseContext context;
  context.client_watch = shared::testing::no_client_watch();
  WorkloadMessage message;
  testing::run(ConnectToServer().send_out_request(message, context));
  EXPECT_FALSE(message.response);
  EXPECT_TRUE(logs.records_for(std::string(kTarget)).empty());
}

// A server workload that reads the request head and answers with fixed bytes, then closes. With a
// pace, the first `paced` bytes go one at a time, `pace` apart; `stall` then leaves the rest
// unsent until the proxy goes away.
class RawAnswer {
 public:
  explicit RawAnswer(std::string answer, std::chrono::milliseconds pace = {}, std::size_t paced = 0,
                     bool stall = false)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this, answer = std::move(answer), pace, paced, stall] {
          asio::ip::tcp::socket socket(io_);
          boost::system::error_code ec;
          acceptor_.accept(socket, ec);
          if (ec) return;
          std::string head;
          char byte;
          while (!head.ends_with("\r\n\r\n") && socket.read_some(asio::buffer(&byte, 1), ec) == 1)
            head += byte;
          std::size_t sent = 0;
          for (; sent < paced && sent < answer.size() && !ec; ++sent) {
            if (sent > 0) std::this_thread::sleep_for(pace);
            asio::write(socket, asio::buffer(answer.data() + sent, 1), ec);
          }
          if (!stall) {
            asio::write(socket, asio::buffer(answer.data() + sent, answer.size() - sent), ec);
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
          }
          while (socket.read_some(asio::buffer(&byte, 1), ec) == 1) {
          }
        }) {}
  ~RawAnswer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Whatever a server workload sends, forwarding ends with an answer or an error: nothing throws,
// nothing reads without bound.
TEST(ConnectToServerTest, ResponsesOverTheReadBoundsFailWithTheBound) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string interims;
  for (int i = 0; i < 40; ++i) interims += interim;
  struct Case {
    std::string name;
    std::string answer;
    // The failure of forwarding itself (a 504), or else of reading the body.
    std::optional<std::string> head_failure;
    std::optional<std::string> body_failure;
  };
  const std::vector<Case> cases = {
      {"a trailer value the parser could not store",
       chunked + "4\r\naaaa\r\n0\r\nX: " + std::string(65534, 't') + "\r\n\r\n", std::nullopt,
       "error reading a body from connection: chunk size line or trailer section exceeds 65536 "
       "bytes"},
      {"a chunk extension over the line limit",
       chunked + "4;" + std::string(5000, 'x') + "\r\naaaa\r\n0\r\n\r\n", std::nullopt,
       "error reading a body from connection: chunk size line exceeds 4096 bytes"},
      {"a head over the limit",
       "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'h') + "\r\nContent-Length: 0\r\n\r\n",
       "error reading the response head: message head exceeds 65536 bytes", std::nullopt},
      {"a head just over the limit in many fields",
       [] {
         std::string head = "HTTP/1.1 200 OK\r\n";
         for (int i = 0; head.size() < 64 * 1024; ++i) head += "x-" + std::to_string(i) + ": v\r\n";
         return head + "Content-Length: 0\r\n\r\n";
       }(),
       "error reading the response head: message head exceeds 65536 bytes", std::nullopt},
      {"interim answers without end", interims + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "error reading the response head: more than 16 interim responses", std::nullopt},
      {"a few interim answers",
       interim + interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer server(c.answer);
    auto message = request_for(server.url(), "127.0.0.1");
    auto response = forwarded(std::move(message));
    if (c.head_failure) {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().message(), *c.head_failure);
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error().message();
    const auto body = testing::run(response->body.read_whole());
    if (c.body_failure) {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().causes().front(), *c.body_failure);
    } else {
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(*body, "ok");
    }
  }
}

// The limit is on each read that makes no progress: a head that keeps coming, however slowly, is
// read; one that stops coming fails once the limit has passed without a byte.
TEST(ConnectToServerTest, TheResponseHeadIsLimitedPerReadNotAsAWhole) {
  using namespace std::chrono_literals;
  ForwardingLimits limits;
  limits.progress = 400ms;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    std::string name;
    std::size_t paced;
    bool stall;
    // The forwarded status and body, or the failure.
    std::optional<std::string> body;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      // About 1.8 s in all, several times the limit.
      {"a head that dribbles in", head.size(), false, "ok", std::nullopt},
      {"a head that stops coming", 6, true, std::nullopt,
       "error waiting for the response head: operation timed out after 400 ms without progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer server(head + "ok", 100ms, c.paced, c.stall);
    testing::LogCapture logs;
    shared::BaseContext context;
    context.client_watch = shared::testing::no_client_watch();
    auto message = request_for(server.url(), "127.0.0.1");
    testing::run(ConnectToServer(limits).send_out_request(message, context));
    ASSERT_TRUE(message.response);
    if (c.body) {
      EXPECT_EQ(message.response->head.result_int(), 200);
      EXPECT_EQ(read_body(*message.response), *c.body);
      EXPECT_FALSE(context.error_message);
    } else {
      EXPECT_EQ(message.response->head.result_int(), 504);
      EXPECT_EQ(context.error_message, c.failure);
      EXPECT_TRUE(logs.contains(
          Level::Error, kTarget,
          "Error occurred while attempting to connect to the server workload " + *c.failure));
    }
  }
}

// A server workload that takes the request slowly but steadily, in bursts with pauses shorter
// than the limit: the request is written whole, although writing it takes several limits.
TEST(ConnectToServerTest, TheRequestWriteIsLimitedPerWriteNotAsAWhole) {
  using namespace std::chrono_literals;
  constexpr std::size_t kBodySize = 16 * 1024 * 1024;
  constexpr std::size_t kBurst = 512 * 1024;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(any.protocol());
  // A small window, so that the kernel buffers take little of the body ahead of the reader.
  acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  acceptor.bind(any);
  acceptor.listen();
  std::size_t received = 0;
  std::thread reader([&] {
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;
    std::vector<char> buffer(64 * 1024);
    std::string head;
    std::size_t in_burst = 0;
    while (!ec) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (!head.ends_with("\r\n\r\n")) {
        // Only the head is kept; the rest is counted.
        std::size_t i = 0;
        while (i < n && !head.ends_with("\r\n\r\n")) head += buffer[i++];
        received += n - i;
      } else {
        received += n;
      }
      if (received >= kBodySize) break;
      in_burst += n;
      if (in_burst >= kBurst) {
        in_burst = 0;
        std::this_thread::sleep_for(50ms);
      }
    }
    const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    asio::write(socket, asio::buffer(answer), ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    char byte;
    while (socket.read_some(asio::buffer(&byte, 1), ec) == 1) {
    }
  });

  ForwardingLimits limits;
  limits.progress = 400ms;
  auto message = request_for(
      fmt::format("http://127.0.0.1:{}/upload", acceptor.local_endpoint().port()), "127.0.0.1");
  message.request->head.method(beast_http::verb::post);
  message.request->body.replace(std::string(kBodySize, 'b'));
  shared::BaseContext context;
  context.client_watch = shared::testing::no_client_watch();
  testing::run(ConnectToServer(limits).send_out_request(message, context));
  ASSERT_TRUE(message.response);
  EXPECT_EQ(message.response->head.result_int(), 200) << context.error_message.value_or("");
  EXPECT_EQ(read_body(*message.response), "ok");
  message.response.reset();
  reader.join();
  EXPECT_EQ(received, kBodySize);
}

// The response head as the client workload will get it: the server workload's hop-by-hop fields
// stay behind, and the framing is the engine's own spelling of what was read.
TEST(ConnectToServerTest, TheResponseHeadLeavesItsHopAndItsFramingBehind) {
  struct Case {
    std::string name;
    std::string answer;
    std::vector<net::HeaderMap::Entry> fields;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"fields of the server workload's hop",
       "HTTP/1.1 200 OK\r\nConnection: X-Secret, close\r\nX-Secret: s\r\nKeep-Alive: "
       "timeout=5\r\nUpgrade: h2c\r\nProxy-Connection: close\r\nX-Stay: 1\r\n"
       "Content-Length: 2\r\n\r\nok",
       {{"X-Stay", "1"}, {"Content-Length", "2"}},
       "ok"},
      {"a length list of equal values",
       "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok",
       {{"Content-Length", "2"}},
       "ok"},
      {"a chunked coding list with an empty element",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: ,chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       {{"Transfer-Encoding", "chunked"}},
       "ok"},
      {"a 204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", {}, ""},
      // No coding at all: the body ends with the connection, and the empty list goes.
      {"an empty coding list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\n\r\nok", {}, "ok"},
      {"a status line without a reason phrase",
       "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
       {{"Content-Length", "2"}},
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer server(c.answer);
    auto message = request_for(server.url(), "127.0.0.1");
    auto response = forwarded(std::move(message));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    std::vector<net::HeaderMap::Entry> fields;
    for (const auto& field : response->head) {
      fields.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(read_body(*response), c.body);
  }
}

TEST(ConnectToServerTest, ResponsesThatCannotBePassedOnFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
       "error reading the response head: a protocol switch nobody asked for"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
       "error reading the response head: Content-Length out of range"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "error reading the response head: unsupported Transfer-Encoding"},
  };
  for (const auto& [answer, failure] : cases) {
    SCOPED_TRACE(answer);
    RawAnswer server(answer);
    auto message = request_for(server.url(), "127.0.0.1");
    auto response = forwarded(std::move(message));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(), failure);
  }
}

// Every class of answer that the response grammar refuses, or reads in a way of its own, ends as
// it always has: the same 504 and logged text for a head that cannot be read, the same failure of
// the body's read for a body that breaks, the same status, fields and body for one that reads.
// Each answer is sent whole and a byte at a time, so that where the reads cut it changes nothing.
TEST(ConnectToServerTest, EachAnswerTheGrammarRefusesKeepsItsOutcome) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string answer;
    // The forwarding's failure (its 504), or else that of reading the body.
    std::optional<std::string> head_failure;
    std::optional<std::string> body_failure;
    // For an answer that reads: its status, fields and body.
    unsigned status = 200;
    std::vector<net::HeaderMap::Entry> fields = {};
    std::string body = "";
    beast_http::verb method = beast_http::verb::get;
    // The outcome depends on where the reads cut the answer: it is sent whole only.
    bool whole_only = false;
  };
  const auto head_failure = [](std::string text) {
    return std::optional<std::string>("error reading the response head: " + text);
  };
  const auto body_failure = [](std::string text) {
    return std::optional<std::string>("error reading a body from connection: " + text);
  };
  const std::vector<Case> cases = {
      // The stream.
      {"no answer at all", "", head_failure("end of stream"), std::nullopt},
      {"a head cut short", "HTTP/1.1 200 OK\r\nX: 1\r\n", head_failure("partial message"),
       std::nullopt},
      // The status line.
      {"another protocol", "SSH-2.0-x\r\n\r\n", head_failure("bad version"), std::nullopt},
      {"a version of another major", "HTTP/2.0 200 OK\r\n\r\n", head_failure("bad version"),
       std::nullopt},
      {"a version of no digits", "HTTP/1.x 200 OK\r\n\r\n", head_failure("bad version"),
       std::nullopt},
      {"no space after the version", "HTTP/1.1\t200 OK\r\n\r\n", head_failure("bad version"),
       std::nullopt},
      {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", head_failure("bad status"),
       std::nullopt},
      {"a status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", head_failure("bad status"),
       std::nullopt},
      {"a status with a letter", "HTTP/1.1 2x0 OK\r\n\r\n", head_failure("bad status"),
       std::nullopt},
      {"a control character in the reason", "HTTP/1.1 200 O\x01K\r\n\r\n",
       head_failure("bad reason"), std::nullopt},
      // The reason phrase is read up to its line end: a bare LF ends it badly, or, when nothing
      // follows it yet, is found waiting as a bare line end.
      {"a status line ended by a bare LF",
       "HTTP/1.1 200 OK\nContent-Length: 0\n\n",
       head_failure("bad reason"),
       std::nullopt,
       200,
       {},
       "",
       beast_http::verb::get,
       true},
      {"a bare CR in the status line", "HTTP/1.1 200 O\rK\r\n\r\n", head_failure("bad line ending"),
       std::nullopt},
      // A status of three digits outside 100-599 is read: below 200 as an interim answer.
      {"a status above 599",
       "HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok",
       std::nullopt,
       std::nullopt,
       999,
       {{"Content-Length", "2"}},
       "ok"},
      {"a status below 100", "HTTP/1.1 000 Odd\r\n\r\n", head_failure("end of stream"),
       std::nullopt},
      {"HTTP/1.0 and a bare status line",
       "HTTP/1.0 404\r\nContent-Length: 2\r\n\r\nno",
       std::nullopt,
       std::nullopt,
       404,
       {{"Content-Length", "2"}},
       "no"},
      // The fields.
      {"a space in a field name", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
       head_failure("bad field"), std::nullopt},
      {"an empty field name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", head_failure("bad field"),
       std::nullopt},
      {"a field without a colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", head_failure("bad field"),
       std::nullopt},
      {"a control character in a value", "HTTP/1.1 200 OK\r\nX: a\x01z\r\n\r\n",
       head_failure("bad value"), std::nullopt},
      {"a field line ended by a bare LF",
       "HTTP/1.1 200 OK\r\nX: 1\nY: 2\r\n\r\n",
       head_failure("bad value"),
       std::nullopt,
       200,
       {},
       "",
       beast_http::verb::get,
       true},
      {"a bare CR in a value", "HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 0\r\n\r\n",
       head_failure("bad line ending"), std::nullopt},
      {"the head's end as a bare LF",
       "HTTP/1.1 200 OK\r\nX: 1\r\n\n",
       head_failure("bad line ending"),
       std::nullopt,
       200,
       {},
       "",
       beast_http::verb::get,
       true},
      {"a folded value",
       "HTTP/1.1 200 OK\r\nX-Folded: a\r\n  b\r\nContent-Length: 2\r\n\r\nok",
       std::nullopt,
       std::nullopt,
       200,
       {{"X-Folded", "a b"}, {"Content-Length", "2"}},
       "ok"},
      {"a fold before any field", "HTTP/1.1 200 OK\r\n b\r\n\r\n", head_failure("bad field"),
       std::nullopt},
      {"a Connection list that is no list", "HTTP/1.1 200 OK\r\nConnection: a b\r\n\r\n",
       head_failure("bad value"), std::nullopt},
      // The framing.
      {"a length of no digits", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
       head_failure("bad Content-Length"), std::nullopt},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       head_failure("bad Content-Length"), std::nullopt},
      {"a length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
       head_failure("bad Content-Length"), std::nullopt},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       head_failure("multiple Content-Length"), std::nullopt},
      {"a list of different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\n",
       head_failure("multiple Content-Length"), std::nullopt},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n",
       head_failure("bad Content-Length"), std::nullopt},
      {"a length after chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n",
       head_failure("bad Content-Length"), std::nullopt},
      {"chunked after a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       head_failure("bad Transfer-Encoding"), std::nullopt},
      {"chunked twice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       head_failure("bad Transfer-Encoding"), std::nullopt},
      {"a coding after chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nok",
       head_failure("unsupported Transfer-Encoding"), std::nullopt},
      {"a length on a 304",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
       std::nullopt,
       std::nullopt,
       304,
       {{"Content-Length", "5"}},
       ""},
      {"a length on the answer to HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       std::nullopt,
       std::nullopt,
       200,
       {{"Content-Length", "5"}},
       "",
       beast_http::verb::head},
      {"chunked on a 204",
       "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::nullopt,
       std::nullopt,
       204,
       {},
       ""},
      // The body.
      {"a body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok",
       std::nullopt, body_failure("partial message")},
      {"a chunk size of no digits", chunked + "zz\r\nok\r\n0\r\n\r\n", std::nullopt,
       body_failure("bad chunk")},
      {"a chunk size beyond 64 bits", chunked + "10000000000000000\r\nok\r\n0\r\n\r\n",
       std::nullopt, body_failure("bad chunk")},
      {"a chunk without its line end", chunked + "2\r\nokX\r\n0\r\n\r\n", std::nullopt,
       body_failure("bad chunk")},
      {"a chunk-size line ended by a bare LF",
       chunked + "2\nok\r\n0\r\n\r\n",
       std::nullopt,
       body_failure("bad chunk extension"),
       200,
       {},
       "",
       beast_http::verb::get,
       true},
      {"a chunk extension without a name", chunked + "2;=x\r\nok\r\n0\r\n\r\n", std::nullopt,
       body_failure("bad chunk extension")},
      {"a chunk extension with a bad value", chunked + "2;a=@\r\nok\r\n0\r\n\r\n", std::nullopt,
       body_failure("bad chunk extension")},
      // The quoted string never ends, so the line never does.
      {"a chunk extension with an open quote", chunked + "2;a=\"x\r\nok\r\n0\r\n\r\n", std::nullopt,
       body_failure("partial message")},
      {"chunk extensions",
       chunked + "2;a=b;c=\"d\"\r\nok\r\n0;e\r\n\r\n",
       std::nullopt,
       std::nullopt,
       200,
       {{"Transfer-Encoding", "chunked"}},
       "ok"},
      {"trailers",
       chunked + "2\r\nok\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n",
       std::nullopt,
       std::nullopt,
       200,
       {{"Transfer-Encoding", "chunked"}},
       "ok"},
      {"a trailer with a bad name", chunked + "2\r\nok\r\n0\r\nBad Name: 1\r\n\r\n", std::nullopt,
       body_failure("bad field")},
      {"a length among the trailers", chunked + "2\r\nok\r\n0\r\nContent-Length: 2\r\n\r\n",
       std::nullopt, body_failure("bad Content-Length")},
      {"a trailer line ended by a bare LF",
       chunked + "2\r\nok\r\n0\r\nX: 1\n\r\n",
       std::nullopt,
       body_failure("bad line ending"),
       200,
       {},
       "",
       beast_http::verb::get,
       true},
      {"a chunked body cut short", chunked + "5\r\nok", std::nullopt,
       body_failure("partial message")},
      {"a body that ends with the connection",
       "HTTP/1.1 200 OK\r\nX: 1\r\n\r\nuntil the end",
       std::nullopt,
       std::nullopt,
       200,
       {{"X", "1"}},
       "until the end"},
  };
  for (const bool bytewise : {false, true}) {
    for (const auto& c : cases) {
      if (bytewise && c.whole_only) continue;
      SCOPED_TRACE(c.name + (bytewise ? ", a byte at a time" : ", whole"));
      RawAnswer server(c.answer, std::chrono::milliseconds(0), bytewise ? c.answer.size() : 0);
      testing::LogCapture logs;
      auto message = request_for(server.url(), "127.0.0.1");
      message.request->head.method(c.method);
      auto response = forwarded(std::move(message));
      if (c.head_failure) {
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().message(), *c.head_failure);
        EXPECT_TRUE(
            logs.contains(Level::Error, kTarget,
                          "Error occurred while attempting to connect to the server workload " +
                              *c.head_failure));
        continue;
      }
      ASSERT_TRUE(response.has_value()) << response.error().message();
      EXPECT_EQ(response->head.result_int(), c.status);
      const auto body = testing::run(response->body.read_whole());
      if (c.body_failure) {
        ASSERT_FALSE(body.has_value());
        ASSERT_FALSE(body.error().causes().empty());
        EXPECT_EQ(body.error().causes().front(), *c.body_failure);
        continue;
      }
      std::vector<net::HeaderMap::Entry> fields;
      for (const auto& field : response->head) {
        fields.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      EXPECT_EQ(fields, c.fields);
      ASSERT_TRUE(body.has_value()) << body.error().message();
      EXPECT_EQ(*body, c.body);
    }
  }
}

// A request body that never ends by itself: each read gives a piece at once. Until released, a
// client that waits for "100 Continue" sends nothing: reads wait for the release.
class EndlessUpload final : public BodySource {
 public:
  // What the forwarding did with it, kept by the test: the source goes with the request.
  struct Record {
    std::size_t sent = 0;
    int relayed = 0;
    bool left_to_peer = false;
  };

  EndlessUpload(bool waits_for_continue, Record& record)
      : waits_(waits_for_continue), record_(record) {}

  asio::awaitable<core::Result<std::size_t>> read_some(asio::mutable_buffer out) override {
    if (waits_) {
      gate_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await gate_->async_wait(asio::as_tuple(asio::use_awaitable));
      if (waits_) co_return core::fail("the client never got its answer");
    }
    std::memset(out.data(), 'u', out.size());
    record_.sent += out.size();
    co_return out.size();
  }
  void leave_continue_to_peer() override { record_.left_to_peer = true; }
  asio::awaitable<core::Result<void>> relay_continue() override {
    ++record_.relayed;
    waits_ = false;
    if (gate_) gate_->cancel();
    co_return core::Result<void>{};
  }

 private:
  std::optional<asio::steady_timer> gate_;
  bool waits_;
  Record& record_;
};

// A server workload that reads the request head and answers at once, `interim` first; after an
// interim answer it reads `body_bytes` of the body before the final one.
class EarlyAnswer {
 public:
  EarlyAnswer(std::string interim, std::size_t body_bytes, std::string final_answer)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        thread_([this, interim = std::move(interim), body_bytes,
                 final_answer = std::move(final_answer)] {
          asio::ip::tcp::socket socket(io_);
          boost::system::error_code ec;
          acceptor_.accept(socket, ec);
          if (ec) return;
          std::string head;
          char byte;
          while (!head.ends_with("\r\n\r\n") && socket.read_some(asio::buffer(&byte, 1), ec) == 1)
            head += byte;
          head_ = head;
          if (!interim.empty()) asio::write(socket, asio::buffer(interim), ec);
          std::vector<char> body(body_bytes);
          if (body_bytes > 0) asio::read(socket, asio::buffer(body), ec);
          body_read_ = ec ? 0 : body_bytes;
          asio::write(socket, asio::buffer(final_answer), ec);
          socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
          // Closed with the rest of the body unread: the kernel resets the connection.
          socket.close(ec);
        }) {}
  ~EarlyAnswer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  void join() { thread_.join(); }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/up";
  }
  std::string head_;
  std::size_t body_read_ = 0;

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A server workload's answer to an upload it refuses before the body is sent reaches the client
// workload, and a "100 Continue" request is the server workload's to answer: its interim answer
// is relayed, its final one ends the exchange without the body.
TEST(ConnectToServerTest, TheServerWorkloadMayAnswerBeforeTheBodyIsSent) {
  struct Case {
    std::string name;
    bool expects_continue;
    std::string interim;
    std::size_t body_bytes;
    unsigned status;
    int relayed;
  };
  const std::vector<Case> cases = {
      {"an upload refused at once", false, "", 0, 413, 0},
      {"100-continue refused at once", true, "", 0, 417, 0},
      {"100-continue accepted", true, "HTTP/1.1 100 Continue\r\n\r\n", 300000, 201, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EarlyAnswer server(c.interim, c.body_bytes,
                       "HTTP/1.1 " + std::to_string(c.status) +
                           " Answer\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
    auto message = request_for(server.url(), "127.0.0.1");
    auto& request = *message.request;
    request.head.method(beast_http::verb::post);
    request.head.set(beast_http::field::content_length, "1073741824");
    if (c.expects_continue) request.head.set(beast_http::field::expect, "100-continue");
    EndlessUpload::Record seen;
    request.body = Body(std::make_unique<EndlessUpload>(c.expects_continue, seen));
    auto response = forwarded(std::move(message));
    EXPECT_TRUE(seen.left_to_peer);
    EXPECT_EQ(seen.relayed, c.relayed);
    if (c.expects_continue && c.relayed == 0) {
      EXPECT_EQ(seen.sent, 0u);
    }
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->head.result_int(), c.status);
    EXPECT_EQ(read_body(*response), "no");
    server.join();
    EXPECT_NE(server.head_.find("POST /up HTTP/1.1\r\n"), std::string::npos) << server.head_;
    EXPECT_EQ(server.body_read_, c.body_bytes);
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http::filters
