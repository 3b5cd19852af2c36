// What a stop of kestro_proxy_host owes for the tunnels it ends: a passthrough tunnel open at the
// signal is closed with its "tcp.close" event, a decrypted one with the events of its requests,
// all reported before the count line; every stop signal, a hangup included, takes that counted
// stop. And a TLS client that ends its tunnel without close_notify, as many do, is no warning.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestro.pb.h"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/net/http_server.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"
#include "kestro/testing/proxy_host/host_test_support.hpp"

namespace kestro::testing::proxy_host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

std::uint16_t policy_target_port(const controlplane::RecordedCall& call) {
  if (call.method != "GetPolicy") return 0;
  const auto request = nlohmann::json::parse(
      call.request_as<kestro::PolicyRequest>().client_request(), nullptr, false);
  if (!request.is_object() || !request.contains("network")) return 0;
  return request["network"].value("targetPort", std::uint16_t{0});
}

std::optional<controlplane::Answer> policy(const nlohmann::json& directive) {
  kestro::PolicyResponse response;
  response.set_policy(directive.dump());
  auto answer = controlplane::Answer::reply(response);
  answer.headers.emplace_back("cache-control", "max-age=3600");
  return answer;
}

template <class Stream>
beast::http::response<beast::http::string_body> get(Stream& stream, const std::string& authority,
                                                    const std::string& path) {
  beast::http::request<beast::http::string_body> request(beast::http::verb::get, path, 11);
  request.set(beast::http::field::host, authority);
  beast::http::write(stream, request);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  beast::http::read(stream, buffer, response);
  return response;
}

// Whether the host ends the connection (its end of stream, or a reset), past whatever it still
// sends (a TLS alert).
bool ended_by_host(tcp::socket& socket) {
  char bytes[256];
  boost::system::error_code ec;
  while (!ec) socket.read_some(asio::buffer(bytes), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// The log's WARN and ERROR lines.
std::vector<std::string> warnings_and_errors(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<std::string> event_types(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event["meta"].value("eventType", ""));
  return types;
}

// Holds the answers to the requests for "/held" until the test lets them go.
class Gate {
 public:
  void open() {
    std::call_once(opened_, [this] { promise_.set_value(); });
  }
  void wait() const {
    std::shared_future<void> until = opens_;
    until.wait();
  }

 private:
  std::once_flag opened_;
  std::promise<void> promise_;
  std::shared_future<void> opens_ = promise_.get_future().share();
};

// A control plane that sends tunnels to the plain server workload through unchanged and decrypts
// those to the TLS one (issuing its certificate), a server workload of each kind, and the host.
class StopEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    roots_ = dir_ / "ca.pem";
    write_text(roots_, ca_.certificate_pem());
    client_tls_.load_verify_file(roots_.string());
    plain_.on("/through", ScriptedReply::text(200, "through"));
    secure_.set_handler([this](const RecordedRequest& request) -> std::optional<ScriptedReply> {
      if (request.path() == "/held") held_.wait();
      return ScriptedReply::text(200, "secure");
    });
    nlohmann::json decrypted = directive_to("127.0.0.1", secure_.port(), true);
    decrypted["clientWorkload"]["tls"] = true;
    control_plane_ = directive_control_plane(
        ca_, directive_to("127.0.0.1", plain_.port(), false),
        [this,
         decrypted](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
          if (policy_target_port(call) == secure_.port()) return policy(decrypted);
          return certificate_from(ca_, call);
        });
  }
  void TearDown() override {
    held_.open();
    std::filesystem::remove_all(dir_);
  }

  // Starts the host, with its metrics endpoint; false when it did not come up.
  bool start_host() {
    auto arguments = control_plane_host_arguments(*control_plane_);
    arguments.insert(arguments.end(),
                     {"--server-roots", roots_.string(), "--metrics", "127.0.0.1:0"});
    host_ = std::make_unique<HostProcess>(
        arguments, dir_, std::vector<std::string>{"SSL_CERT_FILE=" + roots_.string()});
    const auto metrics = host_->next_address("metrics on ");
    proxy_port_ = host_->next_listening_port();
    if (!metrics || proxy_port_ == 0) return false;
    metrics_port_ =
        static_cast<std::uint16_t>(std::stoul(metrics->substr(metrics->rfind(':') + 1)));
    return true;
  }

  // The host's count of open client connections (tunnels included); -1 when not found.
  long open_connections() {
    asio::io_context io;
    auto client = connect_client(io, metrics_port_);
    asio::write(client, asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n")));
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    boost::system::error_code ec;
    beast::http::read(client, buffer, response, ec);
    const std::string series = "kestro_agent_proxy_port_active_connections{proxy_port=\"" +
                               std::to_string(proxy_port_) + "\"} ";
    const auto at = response.body().find(series);
    return at == std::string::npos ? -1 : std::stol(response.body().substr(at + series.size()));
  }

  std::string authority(const TestHttpServer& server) const {
    return "127.0.0.1:" + std::to_string(server.port());
  }

  // A TLS client inside a CONNECT tunnel to the TLS server workload, handshake done.
  std::unique_ptr<asio::ssl::stream<tcp::socket>> decrypted_tunnel(asio::io_context& io) {
    auto tls = std::make_unique<asio::ssl::stream<tcp::socket>>(connect_client(io, proxy_port_),
                                                                client_tls_);
    EXPECT_EQ(connect_through(tls->next_layer(), authority(secure_)), 200u);
    tls->set_verify_mode(asio::ssl::verify_peer);
    tls->handshake(asio::ssl::stream_base::client);
    return tls;
  }

  std::filesystem::path dir_;
  std::filesystem::path roots_;
  TestCa ca_;
  TestHttpServer plain_;
  TestHttpServer secure_{ca_.issue_server({"localhost"}, {"127.0.0.1"})};
  Gate held_;
  std::unique_ptr<controlplane::FakeControlPlane> control_plane_;
  std::unique_ptr<HostProcess> host_;
  std::uint16_t proxy_port_ = 0;
  std::uint16_t metrics_port_ = 0;
  asio::ssl::context client_tls_{asio::ssl::context::tls_client};
};

class StopSignalTest : public StopEventsTest, public ::testing::WithParamInterface<int> {};

// Every stop signal takes the counted stop: the tunnel open at the signal is closed, its close
// reported as an ordinary one, and the count names both of its events.
TEST_P(StopSignalTest, APassthroughTunnelOpenAtTheStopReportsItsClose) {
  ASSERT_TRUE(start_host()) << host_->standard_error();
  asio::io_context io;
  auto tunnel = connect_client(io, proxy_port_);
  ASSERT_EQ(connect_through(tunnel, authority(plain_)), 200u) << host_->standard_error();
  // The answer came through the tunnel: it has opened, and its bytes flow.
  EXPECT_EQ(get(tunnel, authority(plain_), "/through").body(), "through");

  host_->signal(GetParam());
  EXPECT_TRUE(ended_by_host(tunnel));
  ASSERT_EQ(host_->wait(), 0) << host_->standard_error();
  EXPECT_NE(host_->standard_error().find("2 queued events sent, 0 could not be sent; exiting"),
            std::string::npos)
      << notable_log(*host_);
  const auto events = reported_events(*control_plane_);
  ASSERT_EQ(event_types(events), (std::vector<std::string>{"tcp.open", "tcp.close"}))
      << notable_log(*host_);
  const auto& close = events[1];
  EXPECT_EQ(close["meta"]["connectionId"], events[0]["meta"]["connectionId"]);
  EXPECT_EQ(close["meta"]["severity"], "Info");
  EXPECT_FALSE(close["outcome"].contains("reason")) << close.dump();
  // The host ended the tunnel; neither of its peers failed.
  EXPECT_EQ(notable_log(*host_).find("ERROR"), std::string::npos) << notable_log(*host_);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                           return info.param == SIGTERM  ? std::string("Term")
                                  : info.param == SIGINT ? std::string("Int")
                                                         : std::string("Hup");
                         });

// A decrypted tunnel open at the stop, with a request waiting on its server workload: the tunnel
// is closed, and the events its requests owe are reported and counted before the host exits.
TEST_F(StopEventsTest, ADecryptedTunnelOpenAtTheStopIsClosedAndItsEventsCounted) {
  ASSERT_TRUE(start_host()) << host_->standard_error();
  asio::io_context io;
  auto tls = decrypted_tunnel(io);
  EXPECT_EQ(get(*tls, authority(secure_), "/first").body(), "secure") << host_->standard_error();
  // The second request waits on its server workload when the stop comes.
  beast::http::request<beast::http::string_body> held(beast::http::verb::get, "/held", 11);
  held.set(beast::http::field::host, authority(secure_));
  beast::http::write(*tls, held);
  ASSERT_TRUE(eventually([&] { return secure_.requests().size() == 2; }, kStartBound));

  host_->signal(SIGTERM);
  EXPECT_TRUE(ended_by_host(tls->next_layer()));
  ASSERT_EQ(host_->wait(), 0) << host_->standard_error();
  const auto events = reported_events(*control_plane_);
  EXPECT_NE(host_->standard_error().find(std::to_string(events.size()) +
                                         " queued events sent, 0 could not be sent; exiting"),
            std::string::npos)
      << notable_log(*host_);
  ASSERT_EQ(event_types(events), (std::vector<std::string>{"http.request", "http.response",
                                                           "http.request", "http.response"}))
      << host_->standard_error();
  EXPECT_EQ(events[2]["application"]["http"]["uri"], "/held");
  for (const auto& event : events) {
    EXPECT_EQ(event["meta"]["connectionId"], events[0]["meta"]["connectionId"]);
  }
}

// A TLS client that ends its decrypted tunnel between requests without close_notify has only
// closed its connection: the engine writes no warning or error about it.
TEST_F(StopEventsTest, ATlsClientThatClosesWithoutCloseNotifyLeavesNoWarning) {
  ASSERT_TRUE(start_host()) << host_->standard_error();
  asio::io_context io;
  auto tls = decrypted_tunnel(io);
  EXPECT_EQ(get(*tls, authority(secure_), "/only").body(), "secure") << host_->standard_error();
  // What the request itself had to say is written by the time its answer is.
  const auto before = warnings_and_errors(host_->standard_error());
  tls->next_layer().close();
  // The host has read the end and let the connection go.
  ASSERT_TRUE(eventually([&] { return open_connections() == 0; }, kStartBound))
      << host_->standard_error();

  host_->signal(SIGTERM);
  ASSERT_EQ(host_->wait(), 0) << host_->standard_error();
  EXPECT_EQ(warnings_and_errors(host_->standard_error()), before);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
