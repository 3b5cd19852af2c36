// Bodies streamed through a served connection, both ways, at the sizes where the pieces they are
// moved in begin and end: the bytes arrive whole and in order, and the connection carries the
// next request as if nothing had happened; a body cut short ends its message and the connection.
#include "kestro/proxy/protocols/http/message_io.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/proxy/protocols/http/beast_message_reading.hpp"
#include "kestro/testing/proxy/protocols/http/serving_test_support.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::proxy::protocols::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using testing_support::bound_reading;
using testing_support::get;
using testing_support::put_buffered_body;
using testing_support::read_message_head;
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

// The chunks of a chunked body, as they come: whole chunks only, the last one (size 0) excluded.
// None when the text is not chunked framing.
std::optional<std::vector<std::string>> chunks_of(std::string_view wire, bool* ended = nullptr) {
  std::vector<std::string> chunks;
  if (ended != nullptr) *ended = false;
  while (true) {
    const auto line_end = wire.find("\r\n");
    if (line_end == std::string_view::npos) return chunks;
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(wire.data(), wire.data() + line_end, size, 16);
    if (ec != std::errc() || end != wire.data() + line_end) return std::nullopt;
    if (size == 0) {
      if (ended != nullptr) *ended = wire.substr(line_end) == "\r\n\r\n";
      return chunks;
    }
    if (wire.size() < line_end + 2 + size + 2) return chunks;
    if (wire.substr(line_end + 2 + size, 2) != "\r\n") return std::nullopt;
    chunks.emplace_back(wire.substr(line_end + 2, size));
    wire.remove_prefix(line_end + 2 + size + 2);
  }
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) out += piece;
  return out;
}

// A request body as the engine's body sources give it: Beast's parser over a read-ahead buffer,
// read_now parsing what the buffer holds with put_buffered_body, and read_some taking the next
// arrival into the buffer when the parser needs more bytes. Each arrival is what one read of the
// peer's socket gives. `before_arrival` runs before each arrival after the first is taken: a peer
// that sends its next bytes only once something has happened.
class ArrivingBody final : public BodySource {
 public:
  ArrivingBody(std::deque<std::string> arrivals,
               std::function<void(std::size_t index)> before_arrival = {})
      : arrivals_(std::move(arrivals)), before_arrival_(std::move(before_arrival)) {
    parser_.body_limit(boost::none);
    boost::beast::error_code ec;
    const std::string_view head = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    parser_.put(asio::buffer(head), ec);
    EXPECT_TRUE(!ec && parser_.is_header_done()) << ec.message();
  }

  // As Beast's read of a message does: one step of the parser over what the buffer holds, and
  // the next arrival when that step needs more bytes. So a read gives one chunk at most.
  asio::awaitable<core::Result<std::size_t>> read_some(asio::mutable_buffer out) override {
    auto& pending = parser_.get().body();
    while (!parser_.is_done()) {
      pending.data = out.data();
      pending.size = out.size();
      boost::beast::error_code ec = beast_http::error::need_more;
      if (buffer_.size() > 0) buffer_.consume(parser_.put(buffer_.data(), ec));
      if (ec == beast_http::error::need_more) {
        if (arrivals_.empty()) co_return core::fail("the body ended early");
        if (taken_ > 0 && before_arrival_) before_arrival_(taken_);
        ++taken_;
        const auto& next = arrivals_.front();
        buffer_.commit(asio::buffer_copy(buffer_.prepare(next.size()), asio::buffer(next)));
        arrivals_.pop_front();
        continue;
      }
      if (ec && ec != beast_http::error::need_buffer) co_return core::fail(ec.message());
      if (const std::size_t got = out.size() - pending.size; got > 0) co_return got;
    }
    co_return std::size_t{0};
  }

  std::optional<core::Result<std::size_t>> read_now(asio::mutable_buffer out) override {
    if (parser_.is_done()) return std::size_t{0};
    if (buffer_.size() == 0) return std::nullopt;
    boost::beast::error_code ec;
    const std::size_t got = put_buffered_body(parser_, buffer_, out, ec);
    if (ec) return core::fail(ec.message());
    if (got > 0 || parser_.is_done()) return got;
    return std::nullopt;
  }

  bool at_end() const override { return parser_.is_done(); }

 private:
  beast_http::request_parser<beast_http::buffer_body> parser_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> arrivals_;
  std::function<void(std::size_t)> before_arrival_;
  std::size_t taken_ = 0;
};

// `wire` cut into arrivals of `size` bytes.
std::deque<std::string> arrivals_of(std::string_view wire, std::size_t size) {
  std::deque<std::string> out;
  for (std::size_t at = 0; at < wire.size(); at += size) out.emplace_back(wire.substr(at, size));
  return out;
}

// A loopback connection: the engine's end writes, the test's end reads what arrived.
struct Loopback {
  Loopback() {
    tcp::acceptor acceptor(testing::test_runtime().io_context(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    reader.connect(acceptor.local_endpoint());
    writer.emplace(acceptor.accept());
  }
  // Reads until `done` holds for the body part of what arrived, or the guard against hanging
  // passes.
  bool read_until(const std::function<bool(std::string_view body_wire)>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      const auto head_end = received.find("\r\n\r\n");
      if (head_end != std::string::npos && done(std::string_view(received).substr(head_end + 4))) {
        return true;
      }
      if (std::chrono::steady_clock::now() > give_up) return false;
      pollfd ready{reader.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char bytes[65536];
      boost::system::error_code ec;
      const std::size_t n = reader.read_some(asio::buffer(bytes), ec);
      if (ec) return false;
      received.append(bytes, n);
    }
  }

  asio::io_context io;
  tcp::socket reader{io};
  std::optional<shared::ProxyStream> writer;
  std::string received;
};

MessageHead chunked_request_head() {
  MessageHead head;
  head.method(beast_http::verb::post);
  head.target("/up");
  head.version(11);
  head.set(beast_http::field::host, "127.0.0.1");
  head.set(beast_http::field::transfer_encoding, "chunked");
  return head;
}

// The request written as the forwarding awaits it.
boost::asio::awaitable<core::Result<void>> request_written(shared::ProxyStream& out,
                                                           MessageHead head, Body& body) {
  co_return co_await write_request(out, std::move(head), body, std::nullopt);
}

// A body of many small chunks leaves in few large ones: what one read of the peer brought goes in
// one piece however the peer cut it, up to the piece's 64 KiB. The bytes are those that came.
TEST(BodyCoalescingTest, SmallChunksAlreadyReadLeaveInFewPieces) {
  struct Case {
    const char* name;
    std::size_t size;     // of the body
    std::size_t chunk;    // the peer's chunks
    std::size_t arrival;  // what one read of the peer brings
  };
  const Case cases[] = {
      {"1-byte chunks, read 64 KiB at a time", 30'000, 1, 64 * 1024},
      // More body bytes in one read than a piece takes.
      {"1-byte chunks, all read at once", 100'000, 1, 1 << 30},
      // A piece ends inside a chunk and the next goes on with it.
      {"1000-byte chunks, all read at once", 200'000, 1000, 1 << 30},
      // A chunk split between reads comes out of the next read with the chunks behind it.
      {"7-byte chunks, reads of 1000 bytes", 10'000, 7, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = pattern(c.size);
    Loopback loopback;
    auto arrivals = arrivals_of(chunked(bytes, c.chunk), c.arrival);
    // One piece per read of the peer, and one more each time a piece is full.
    const std::size_t at_most = arrivals.size() + c.size / (64 * 1024);
    Body body(std::make_unique<ArrivingBody>(std::move(arrivals)));
    const auto written =
        testing::run(request_written(*loopback.writer, chunked_request_head(), body));
    ASSERT_TRUE(written.has_value()) << written.error().message();
    loopback.writer->close();
    bool ended = false;
    ASSERT_TRUE(loopback.read_until(
        [&](std::string_view wire) { return chunks_of(wire, &ended) && ended; }));
    const auto chunks = chunks_of(
        std::string_view(loopback.received).substr(loopback.received.find("\r\n\r\n") + 4));
    ASSERT_TRUE(chunks);
    EXPECT_TRUE(joined(*chunks) == bytes);
    EXPECT_LE(chunks->size(), at_most);
    for (const auto& chunk : *chunks) EXPECT_LE(chunk.size(), 64u * 1024);
  }
}

// A peer that sends one chunk at a time and the next only once the one before has been forwarded:
// each goes out as it comes, none waits for bytes to fill its piece.
TEST(BodyCoalescingTest, ASlowBodyIsForwardedAsItComes) {
  constexpr std::size_t kChunks = 20;
  const std::string bytes = pattern(kChunks);
  Loopback loopback;
  std::deque<std::string> arrivals;
  for (std::size_t i = 0; i < kChunks; ++i) arrivals.push_back(chunked(bytes.substr(i, 1), 1));
  // Each arrival above ends the body; the peer's real end comes once, at the last.
  for (auto& arrival : arrivals)
    arrival.resize(arrival.size() - std::string_view("0\r\n\r\n").size());
  arrivals.back() += "0\r\n\r\n";
  std::vector<std::size_t> forwarded_before;
  Body body(std::make_unique<ArrivingBody>(std::move(arrivals), [&](std::size_t index) {
    // The chunks before this one are at the other end before the peer sends it.
    const bool arrived = loopback.read_until([&](std::string_view wire) {
      const auto chunks = chunks_of(wire);
      return chunks && joined(*chunks) == bytes.substr(0, index);
    });
    EXPECT_TRUE(arrived) << "chunk " << index << " waited for more bytes";
    forwarded_before.push_back(index);
  }));
  const auto written =
      testing::run(request_written(*loopback.writer, chunked_request_head(), body));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(forwarded_before.size(), kChunks - 1);
  bool ended = false;
  ASSERT_TRUE(
      loopback.read_until([&](std::string_view wire) { return chunks_of(wire, &ended) && ended; }));
  const auto chunks =
      chunks_of(std::string_view(loopback.received).substr(loopback.received.find("\r\n\r\n") + 4));
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->size(), kChunks);
  EXPECT_EQ(joined(*chunks), bytes);
}

// A peer's message read by read_message_head and then read_body_some, as forwarding reads a
// response: the first error, or none once the message is complete.
asio::awaitable<boost::beast::error_code> read_message(shared::ProxyStream& stream,
                                                       boost::beast::flat_buffer& buffer) {
  beast_http::response_parser<beast_http::buffer_body> parser;
  shared::ChunkLineGuard guard;
  bound_reading(parser, buffer, guard);
  if (const auto ec = co_await read_message_head(stream, buffer, parser)) co_return ec;
  char piece[64];
  while (!parser.is_done()) {
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    auto [ec, n] = co_await read_body_some(stream, buffer, parser, asio::as_tuple(asio::deferred));
    if (ec && ec != beast_http::error::need_buffer) co_return ec;
  }
  co_return boost::beast::error_code{};
}

// A line of a head, a chunk-size line or a trailer that ends otherwise than with CRLF fails the
// read as soon as it is there, however the peer's bytes were cut: nothing waits for a CRLF that
// never comes, nor for the peer to close. The peer here never closes.
TEST(LineEndTest, ALineEndOtherThanCrlfFailsTheReadAtOnceWhereverTheBytesAreCut) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LF-only head", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok"},
      {"a field ended by a bare LF", "HTTP/1.1 200 OK\r\nA: b\nC: d\n\n"},
      {"the head ended by a bare LF", "HTTP/1.1 200 OK\r\nA: b\r\n\n"},
      {"bare CRs", "HTTP/1.1 200 OK\r\nA: b\rC: d\r\r"},
      {"LF-only chunk lines", chunked + "4\naaaa\n0\n\n"},
      {"a chunk ended by a bare LF", chunked + "4\r\naaaa\n0\r\n\r\n"},
      {"the last chunk line ended by a bare LF", chunked + "4\r\naaaa\r\n0\n\r\n"},
      {"a trailer ended by bare LFs", chunked + "4\r\naaaa\r\n0\r\nX: y\n\n"},
  };
  for (const auto& [name, bytes] : cases) {
    for (std::size_t cut = 1; cut <= bytes.size(); ++cut) {
      SCOPED_TRACE(fmt::format("{}, cut after {} bytes", name, cut));
      asio::io_context io;
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tcp::socket peer(io);
      peer.connect(acceptor.local_endpoint());
      shared::ProxyStream stream(acceptor.accept());
      boost::beast::flat_buffer buffer;
      std::optional<boost::beast::error_code> outcome;
      asio::co_spawn(io, read_message(stream, buffer),
                     [&](std::exception_ptr, boost::beast::error_code ec) { outcome = ec; });
      asio::write(peer, asio::buffer(bytes.data(), cut));
      // The reader takes what came and waits for more.
      io.poll();
      asio::write(peer, asio::buffer(bytes.data() + cut, bytes.size() - cut));
      // Only a bound on how long a broken reader may keep the test waiting.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!outcome && std::chrono::steady_clock::now() < until) {
        io.run_one_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(outcome.has_value()) << "the reader still waits";
      EXPECT_TRUE(is_message_fault(*outcome)) << outcome->message();
    }
  }
}

}  // namespace
}  // namespace kestro::proxy::protocols::http
