// The tunnel key-pair cache's bound, seen from outside the real kestro_proxy_host program:
// decrypted tunnels to ever new names under one directive keep at most the bound's number of key
// pairs, the least recently used going first (so a name evicted is signed again, a name kept is
// not), and a name that no certificate may be issued for never reaches the control plane's signer.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestro.pb.h"
#include "kestro/testing/directive/test_helpers.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"
#include "kestro/testing/proxy_host/host_test_support.hpp"

namespace kestro::testing::proxy_host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kBound = 20;

// A control plane whose directive has the client's TLS decrypted for any host (it names no
// service endpoint, so every tunnel host passes its host checks), and that signs every CSR.
class KeyPairBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nlohmann::json directive = directive::base_directive(nullptr);
    directive["clientWorkload"]["tls"] = true;
    control_plane_ = directive_control_plane(
        ca_, directive,
        [this](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
          return certificate_from(ca_, call);
        });
    roots_ = dir_ / "ca.pem";
    write_text(roots_, ca_.certificate_pem());
    auto arguments = control_plane_host_arguments(*control_plane_);
    arguments.insert(arguments.end(), {"--key-pair-cache-entries", std::to_string(kBound)});
    host_ = std::make_unique<HostProcess>(
        arguments, dir_,
        std::vector<std::string>{"SSL_CERT_FILE=" + roots_.string(), "KESTRO_LOG_LEVEL=warn"});
    proxy_port_ = host_->next_listening_port();
    ASSERT_NE(proxy_port_, 0) << host_->standard_error();
    tls_.load_verify_file(roots_.string());
    tls_.set_verify_mode(asio::ssl::verify_peer);
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The CONNECT answer's status for a tunnel to `name`:443, and whether a TLS handshake through
  // it then met a certificate issued for `name`.
  struct Tunnel {
    unsigned status = 0;
    bool verified = false;
  };
  Tunnel tunnel_to(const std::string& name) {
    Tunnel out;
    asio::ssl::stream<tcp::socket> stream(io_, tls_);
    auto& socket = stream.next_layer();
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port_));
    const std::string authority = name + ":443";
    asio::write(socket, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                     "\r\n\r\n"));
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n")) {
      boost::system::error_code ec;
      if (asio::read(socket, asio::buffer(&c, 1), ec) != 1) return out;
      head.push_back(c);
    }
    out.status = static_cast<unsigned>(std::stoul(head.substr(9, 3)));
    stream.set_verify_callback(asio::ssl::host_name_verification(name));
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    out.verified = !ec;
    return out;
  }

  std::size_t signing_requests() const { return control_plane_->calls("GetCertificate").size(); }

  std::filesystem::path dir_ = temp_dir();
  TestCa ca_;
  std::unique_ptr<controlplane::FakeControlPlane> control_plane_;
  std::filesystem::path roots_;
  std::unique_ptr<HostProcess> host_;
  std::uint16_t proxy_port_ = 0;
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
};

std::string name_number(int n) { return "n" + std::to_string(n) + ".names.test"; }

TEST_F(KeyPairBoundTest, NewNamesBeyondTheBoundEvictTheLeastRecentlyUsedKeyPairs) {
  // Three times the bound of new names: each is signed once, and the cache keeps the last ones.
  for (int n = 0; n < 3 * kBound; ++n) {
    const auto tunnel = tunnel_to(name_number(n));
    ASSERT_EQ(tunnel.status, 200u) << name_number(n);
    ASSERT_TRUE(tunnel.verified) << name_number(n) << "\n" << notable_log(*host_);
  }
  EXPECT_EQ(signing_requests(), static_cast<std::size_t>(3 * kBound));
  EXPECT_TRUE(host_->wait_for_standard_error("The key-pair cache is at its bound of " +
                                             std::to_string(kBound) + " entries"))
      << notable_log(*host_);

  // The oldest name kept is used again, so the next new name evicts the one cached after it.
  const auto signed_after = [&](int n) {
    EXPECT_TRUE(tunnel_to(name_number(n)).verified) << name_number(n);
    return signing_requests();
  };
  const std::size_t signed_so_far = 3 * kBound;
  EXPECT_EQ(signed_after(2 * kBound), signed_so_far);
  EXPECT_EQ(signed_after(3 * kBound), signed_so_far + 1);
  EXPECT_EQ(signed_after(2 * kBound), signed_so_far + 1);
  EXPECT_EQ(signed_after(2 * kBound + 1), signed_so_far + 2);
  // Which evicted the next oldest. What is kept is a bound's worth, every name of it without a
  // signing request.
  std::vector<int> kept = {2 * kBound, 2 * kBound + 1};
  for (int n = 2 * kBound + 3; n <= 3 * kBound; ++n) kept.push_back(n);
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kBound));
  for (const int n : kept) EXPECT_EQ(signed_after(n), signed_so_far + 2) << name_number(n);
  EXPECT_EQ(signed_after(2 * kBound + 2), signed_so_far + 3);
}

TEST_F(KeyPairBoundTest, ANameNoCertificateMayBeIssuedForEndsTheTunnelWithoutASigningRequest) {
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'x') + ".";
  long_name += "names.test";
  const std::map<std::string, std::string> refused = {
      {"*.names.test", "a label holds a wildcard ('*')"},
      {"e..names.test", "a label is empty"},
      {long_name, "the name is longer than 253 bytes"},
  };
  const std::string refusal =
      "Refusing to request a certificate for a host that is not a valid host name: ";
  for (const auto& [name, fault] : refused) {
    // The CONNECT is answered as any other; the tunnel then ends as when no certificate came.
    const auto tunnel = tunnel_to(name);
    EXPECT_EQ(tunnel.status, 200u) << name;
    EXPECT_FALSE(tunnel.verified) << name;
    EXPECT_TRUE(host_->wait_for_standard_error("Failed to obtain a certificate for " + name + ": " +
                                               refusal + fault))
        << notable_log(*host_);
  }
  // A valid name right after is signed: the refusals asked nothing of the control plane.
  ASSERT_TRUE(tunnel_to("ok.names.test").verified) << notable_log(*host_);
  EXPECT_EQ(signing_requests(), 1u);

  host_->signal(SIGTERM);
  ASSERT_EQ(host_->wait(), 0) << notable_log(*host_);
  std::map<std::string, std::string> reasons;
  for (const auto& event : reported_events(*control_plane_)) {
    const std::string reason = event["outcome"].value("reason", "");
    if (!reason.starts_with("Failed to obtain a certificate, ")) continue;
    EXPECT_EQ(event["outcome"]["result"], "Error") << event.dump();
    reasons[event["network"]["serverWorkloadHost"].get<std::string>()] = reason;
  }
  ASSERT_EQ(reasons.size(), refused.size());
  for (const auto& [name, fault] : refused) {
    EXPECT_EQ(reasons[name], "Failed to obtain a certificate, " + refusal + fault) << name;
  }
}

}  // namespace
}  // namespace kestro::testing::proxy_host
