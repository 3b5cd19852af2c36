#include "kestro/proxy/protocols/tcp_passthrough/protocol_identification.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>

#include "kestro/testing/proxy/protocols/tcp_passthrough/strategies_mocks.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::tcp_passthrough {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A real loopback connection: the test writes as the peer, the identifier reads the other end.
struct Loopback {
  tcp::socket peer;
  shared::ProxyStream stream;

  void send(std::string_view bytes) { asio::write(peer, asio::buffer(bytes)); }
  void finish() { peer.shutdown(tcp::socket::shutdown_send); }
  // Until the sent bytes (or the end) have arrived, so that a non-waiting read finds them.
  void wait_arrived() {
    auto ec = kestro::testing::run(stream.wait_readable());
    ASSERT_FALSE(ec) << ec.message();
  }
};

Loopback connect() {
  auto& io = kestro::testing::test_runtime().io_context();
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  tcp::socket accepted(io);
  acceptor.accept(accepted);
  return Loopback{std::move(peer), shared::ProxyStream(std::move(accepted))};
}

struct ReadOutcome {
  std::string bytes;
  boost::system::error_code end;
};

// Everything the reader gives until its first error.
asio::awaitable<ReadOutcome> read_until_error(IdentifiedStream& stream) {
  ReadOutcome outcome;
  // Small reads, so that the put-back bytes and the socket's bytes meet inside one read too.
  char chunk[5];
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    outcome.bytes.append(chunk, n);
    if (ec) {
      outcome.end = ec;
      co_return outcome;
    }
  }
}

ReadOutcome read_all(IdentifiedStream& stream) {
  return kestro::testing::run(read_until_error(stream));
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(ProtocolIdentifier, NothingSentYetIsNoneAndTheReaderGivesTheStreamUnchanged) {
  auto loopback = connect();
  ::testing::StrictMock<MockProtocolIdentificationStrategy> strategy;
  ProtocolIdentifier identifier(std::move(loopback.stream));
  EXPECT_EQ(identifier.identify_protocol(strategy), std::nullopt);
  EXPECT_TRUE(identifier.buffer().empty());

  auto split = std::move(identifier).into_split();
  loopback.send("GET / HTTP/1.1\r\n\r\n");
  loopback.finish();
  const auto outcome = read_all(split);
  EXPECT_EQ(outcome.bytes, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(outcome.end, asio::error::eof);
}

TEST(ProtocolIdentifier, ShortRedisHeaderIsIdentifiedAndComesFirst) {
  auto loopback = connect();
  loopback.send("*12");
  loopback.wait_arrived();
  ProtocolIdentifier identifier(std::move(loopback.stream));
  EXPECT_EQ(identifier.identify_protocol(ClientSideStrategies{}), IdentifiedProtocol::Redis);
  EXPECT_EQ(text_of(identifier.buffer()), "*12");

  auto split = std::move(identifier).into_split();
  loopback.send("\r\n$4\r\nPING\r\n");
  loopback.finish();
  EXPECT_EQ(read_all(split).bytes, "*12\r\n$4\r\nPING\r\n");
}

TEST(ProtocolIdentifier, TakesEightBytesAndHandsEveryByteBackInOrder) {
  auto loopback = connect();
  std::string sent = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 256; ++i) sent.push_back(static_cast<char>(i));
  loopback.send(sent);
  loopback.wait_arrived();

  MockProtocolIdentificationStrategy strategy;
  EXPECT_CALL(strategy, try_identify(::testing::ElementsAreArray(
                            reinterpret_cast<const std::uint8_t*>(sent.data()), 8)))
      .WillOnce(::testing::Return(IdentifiedProtocol::Http));
  ProtocolIdentifier identifier(std::move(loopback.stream));
  EXPECT_EQ(identifier.identify_protocol(strategy), IdentifiedProtocol::Http);
  EXPECT_EQ(text_of(identifier.buffer()), sent.substr(0, 8));

  auto split = std::move(identifier).into_split();
  loopback.finish();
  const auto outcome = read_all(split);
  EXPECT_EQ(outcome.bytes, sent);
  EXPECT_EQ(outcome.end, asio::error::eof);
}

TEST(ProtocolIdentifier, ASecondIdentificationSeesTheSameBytesAndLosesNone) {
  auto loopback = connect();
  loopback.send("*12");
  loopback.wait_arrived();
  ProtocolIdentifier identifier(std::move(loopback.stream));
  EXPECT_EQ(identifier.identify_protocol(MysqlStrategy{}), std::nullopt);
  EXPECT_EQ(identifier.identify_protocol(ClientSideStrategies{}), IdentifiedProtocol::Redis);
  EXPECT_EQ(text_of(identifier.buffer()), "*12");

  auto split = std::move(identifier).into_split();
  loopback.finish();
  EXPECT_EQ(read_all(split).bytes, "*12");
}

// How the peer ends the connection before identification, and what a later read must report.
struct PeerEnd {
  std::string_view name;
  bool reset;
  boost::system::error_code reported;
};

class PeerEndedBeforeIdentification : public ::testing::TestWithParam<PeerEnd> {};

TEST_P(PeerEndedBeforeIdentification, IsNoneAndTheLaterReaderStillSeesTheEnd) {
  auto loopback = connect();
  if (GetParam().reset) loopback.peer.set_option(tcp::socket::linger(true, 0));
  loopback.peer.close();
  loopback.wait_arrived();

  ::testing::StrictMock<MockProtocolIdentificationStrategy> strategy;
  ProtocolIdentifier identifier(std::move(loopback.stream));
  EXPECT_EQ(identifier.identify_protocol(strategy), std::nullopt);
  EXPECT_TRUE(identifier.buffer().empty());

  auto split = std::move(identifier).into_split();
  const auto outcome = read_all(split);
  EXPECT_EQ(outcome.bytes, "");
  EXPECT_EQ(outcome.end, GetParam().reported);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerEndedBeforeIdentification,
                         ::testing::Values(PeerEnd{"Closed", false, asio::error::eof},
                                           PeerEnd{"Reset", true, asio::error::connection_reset}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestro::proxy::protocols::tcp_passthrough
