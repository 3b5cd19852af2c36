// Bodies streamed through a served connection, both ways, at the sizes where the pieces they are
// moved in begin and end: the bytes arrive whole and in order, and the connection carries the
// next request as if nothing had happened; a body cut short ends its message and the connection.
#include "kestro/proxy/protocols/http/message_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestro/proxy/protocols/http/serving_test_support.hpp"
#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using testing_support::get;
using testing_support::ServedConnection;

// Bytes whose every position differs from its neighbours', so that a lost, repeated or moved
// piece shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  }
  return bytes;
}

// `bytes` in chunked framing, in chunks of `chunk` bytes.
std::string chunked(std::string_view bytes, std::size_t chunk) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const auto piece = bytes.substr(at, chunk);
    out += fmt::format("{:x}\r\n", piece.size());
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The framing a message's body goes with: its length, or chunks of this many bytes.
struct Framing {
  std::size_t chunk = 0;  // 0: Content-Length

  std::string head_field(std::size_t size) const {
    return chunk == 0 ? fmt::format("Content-Length: {}\r\n", size)
                      : std::string("Transfer-Encoding: chunked\r\n");
  }
  std::string body(std::string_view bytes) const {
    return chunk == 0 ? std::string(bytes) : chunked(bytes, chunk);
  }
};

// A server workload that answers every request on its own connection, one after the other: it
// reads the request whole, keeps its target and body, and answers with `answer(target)`.
class RecordingServer {
 public:
  using Answer = std::function<std::string(const std::string& target)>;

  RecordingServer(std::size_t exchanges, Answer answer)
      : acceptor_(testing::test_runtime().io_context(),
                  tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, exchanges, answer = std::move(answer)] {
      try {
        for (std::size_t i = 0; i < exchanges; ++i) {
          tcp::socket socket(testing::test_runtime().io_context());
          acceptor_.accept(socket);
          boost::beast::flat_buffer buffer;
          beast_http::request_parser<beast_http::string_body> parser;
          parser.body_limit(boost::none);
          boost::system::error_code ec;
          beast_http::read(socket, buffer, parser, ec);
          {
            std::lock_guard lock(mutex_);
            received_.push_back({std::string(parser.get().target()), parser.get().body(),
                                 ec ? ec.message() : std::string()});
          }
          if (ec) continue;
          asio::write(socket, asio::buffer(answer(std::string(parser.get().target()))), ec);
          socket.shutdown(tcp::socket::shutdown_send, ec);
          // Until the engine has read all of it.
          char byte;
          socket.read_some(asio::buffer(&byte, 1), ec);
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "server workload: " << e.what();
      }
    });
  }
  ~RecordingServer() {
    boost::system::error_code ignored;
    if (thread_.joinable()) thread_.join();
    acceptor_.close(ignored);
  }

  std::string uri(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }

  struct Received {
    std::string target;
    std::string body;
    std::string failure;  // how reading the request failed; empty when it did not
  };
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Received> received_;
};

struct BodyCase {
  const char* name;
  std::size_t size;
  Framing framing;
};

// 64 KiB is the piece of a body read through the parser, 256 KiB that of one moved from stream
// to stream.
const BodyCase kBodyCases[] = {
    {"exactly 64 KiB", 64 * 1024, {}},
    {"64 KiB and one byte", 64 * 1024 + 1, {}},
    {"three stream pieces and one byte", 3 * 256 * 1024 + 1, {}},
    {"one byte", 1, {}},
    {"chunks larger than any piece", 1024 * 1024 + 5, {300 * 1024}},
    {"chunked, exactly 64 KiB in one chunk", 64 * 1024, {64 * 1024}},
};

TEST(BodyStreamingTest, RequestBodiesArriveWholeAndTheConnectionServesTheNextRequest) {
  for (const auto& c : kBodyCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = pattern(c.size);
    RecordingServer server(2, [](const std::string&) {
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    ServedConnection served;
    served.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", server.uri("/up"),
                            c.framing.head_field(c.size)) +
                c.framing.body(bytes));
    EXPECT_EQ(served.read_response().body(), "ok");
    served.send(get(server.uri("/next"), "127.0.0.1"));
    EXPECT_EQ(served.read_response().body(), "ok");
    const auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].failure, "");
    EXPECT_TRUE(received[0].body == bytes) << received[0].body.size() << " of " << c.size;
    EXPECT_EQ(received[1].target, "/next");
    EXPECT_EQ(received[1].body, "");
  }
}

TEST(BodyStreamingTest, ResponseBodiesArriveWholeAndTheConnectionServesTheNextRequest) {
  for (const auto& c : kBodyCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = pattern(c.size);
    RecordingServer server(2, [&](const std::string& target) {
      if (target != "/down") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext");
      return fmt::format("HTTP/1.1 200 OK\r\n{}\r\n", c.framing.head_field(c.size)) +
             c.framing.body(bytes);
    });
    ServedConnection served;
    served.send(get(server.uri("/down"), "127.0.0.1"));
    {
      boost::beast::flat_buffer buffer;
      beast_http::response_parser<beast_http::string_body> parser;
      parser.body_limit(boost::none);
      beast_http::read(served.client(), buffer, parser);
      EXPECT_TRUE(parser.get().body() == bytes) << parser.get().body().size() << " of " << c.size;
      ASSERT_EQ(buffer.size(), 0u);
    }
    served.send(get(server.uri("/next"), "127.0.0.1"));
    EXPECT_EQ(served.read_response().body(), "next");
  }
}

// The client announces 1 MiB and stops after 300 KiB, past the first piece: the server workload
// gets a message that ends early, the client its answer, and the connection ends.
TEST(BodyStreamingTest, AnUploadCutShortEndsItsMessageAndTheConnection) {
  constexpr std::size_t kAnnounced = 1024 * 1024;
  constexpr std::size_t kSent = 300 * 1024;
  testing::LogCapture logs;
  RecordingServer server(1, [](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  ServedConnection served;
  served.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
                          server.uri("/up"), kAnnounced) +
              pattern(kSent));
  served.client().shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(served.read_response().result_int(), 504);
  served.wait_done();
  EXPECT_TRUE(served.closed_by_engine());
  ASSERT_TRUE(testing_support::eventually([&] { return server.received().size() == 1; }));
  const auto received = server.received();
  EXPECT_NE(received[0].failure, "");
  EXPECT_LE(received[0].body.size(), kSent);
}

// The server workload announces 1 MiB and ends its connection after 300 KiB: the client gets the
// bytes that came and then the end of its connection, never a complete-looking message.
TEST(BodyStreamingTest, ADownloadCutShortEndsTheClientsConnection) {
  constexpr std::size_t kAnnounced = 1024 * 1024;
  constexpr std::size_t kSent = 300 * 1024;
  testing::LogCapture logs;
  const std::string bytes = pattern(kSent);
  RecordingServer server(1, [&](const std::string&) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kAnnounced) + bytes;
  });
  ServedConnection served;
  served.send(get(server.uri("/down"), "127.0.0.1"));
  boost::beast::flat_buffer buffer;
  beast_http::response_parser<beast_http::string_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  beast_http::read(served.client(), buffer, parser, ec);
  EXPECT_EQ(ec, beast_http::error::partial_message);
  EXPECT_TRUE(parser.get().body() == bytes) << parser.get().body().size() << " of " << kSent;
  served.wait_done();
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
