// Calls whose bodies run to many TLS records and HTTP/2 frames, against the in-process grpc++
// control plane: every byte reaches the server as it was sent, however the writes of several
// calls interleave on the one connection.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "kestro.pb.h"
#include "kestro/net/tls.hpp"
#include "kestro/rpc/channel.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::rpc {
namespace {

using ::kestro::testing::run;
using ::kestro::testing::test_runtime;
using ::kestro::testing::controlplane::Answer;
using ::kestro::testing::controlplane::FakeControlPlane;

// A text of `size` bytes that differs at every position from its neighbours' and from the
// texts of other calls, so that a record or frame out of place or twice shows in the comparison.
std::string body_text(std::size_t call, std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += std::to_string(call) + ":" + std::to_string(i) + ";";
  }
  text.resize(size);
  return text;
}

CallRequest policy_request(std::string client_request) {
  kestro::PolicyRequest request;
  request.set_client_request(std::move(client_request));
  return CallRequest{"/kestro.CuspCommander/GetPolicy", {}, request.SerializeAsString(), {}};
}

class LargeBodiesOverTls : public ::testing::Test {
 protected:
  LargeBodiesOverTls() : fake_(options()) {
    fake_.answer_always("GetPolicy", Answer::reply(kestro::PolicyResponse{}));
  }

  FakeControlPlane::Options options() {
    FakeControlPlane::Options o;
    const auto server = ca_.issue_server({"localhost"});
    o.tls = ::kestro::testing::controlplane::ServerTls{server.chain_pem, server.private_key_pem};
    return o;
  }

  Channel channel() {
    ChannelOptions o{"localhost", static_cast<std::uint16_t>(fake_.port()), nullptr};
    auto context = net::make_client_tls_context(
        net::TlsClientSettings{false, {ca_.certificate_pem()}, {}, {}});
    EXPECT_TRUE(context);
    o.tls = *context;
    return Channel(test_runtime().executor(), o);
  }

  ::kestro::testing::TestCa ca_;
  FakeControlPlane fake_;
};

TEST_F(LargeBodiesOverTls, EveryCallArrivesWholeWhateverItsSize) {
  // Sizes around a record's 16 KiB and a frame's 16 KiB, several of each, and a body larger
  // than the server's first flow-control window (64 KiB), so that writes resume on its updates.
  const std::vector<std::size_t> sizes = {1,      16'000, 16'384,  16'385,   32'768,
                                          50'000, 70'000, 200'000, 1'000'000};
  auto c = channel();
  ASSERT_TRUE(run(c.ready()));
  std::vector<std::future<UnaryResult>> calls;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    calls.push_back(asio::co_spawn(test_runtime().executor(),
                                   c.unary(policy_request(body_text(i, sizes[i]))),
                                   asio::use_future));
  }
  for (auto& call : calls) {
    const auto result = call.get();
    ASSERT_TRUE(result) << short_text(result.error());
  }
  const auto received = fake_.calls("GetPolicy");
  ASSERT_EQ(received.size(), sizes.size());
  std::vector<bool> seen(sizes.size(), false);
  for (const auto& call : received) {
    const std::string text = call.request_as<kestro::PolicyRequest>().client_request();
    const std::size_t index = std::stoul(text.substr(0, text.find(':')));
    ASSERT_LT(index, sizes.size()) << text.substr(0, 40);
    EXPECT_FALSE(seen[index]);
    seen[index] = true;
    EXPECT_EQ(text, body_text(index, sizes[index])) << "call " << index;
  }

  // The connection is still in step afterwards: a small call on it is answered.
  const auto after = run(c.unary(policy_request("after")));
  ASSERT_TRUE(after) << short_text(after.error());
  const auto stats = run(c.stats());
  EXPECT_EQ(stats.connections_opened, 1u);
}

}  // namespace
}  // namespace kestro::rpc
