// Calls whose bodies run to many TLS records and HTTP/2 frames, against the in-process grpc++
// control plane: every byte reaches the server as it was sent, however the writes of several
// calls interleave on the one connection. And TLS messages of the server's own after the
// handshake (session tickets, key updates), split over small records as TLS 1.3 allows: a write
// that TLS holds back until it has read the rest of such a message waits for it and goes on.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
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

// --- TLS messages of the server's after the handshake, in small records -----------------------

// A TLS 1.3 server in front of a plain HTTP/2 one (the in-process grpc++ control plane). It sends
// every record with at most 512 bytes of content, each in a write of its own; on command it sends
// the first record of a new session ticket (several records long) and holds the rest until told.
// With `chatter`, every piece of the server's answer is followed by a new session ticket and a key
// update that the client must answer with its own. With `small_window`, its sockets take little
// from the client before they are read, so that a front that stops reading soon fills them.
class TlsFront {
 public:
  TlsFront(std::uint16_t backend_port, const ::kestro::testing::IssuedCertificate& certificate,
           bool chatter = false, bool small_window = false)
      : backend_port_(backend_port), chatter_(chatter) {
    context_ = ::SSL_CTX_new(::TLS_server_method());
    ::SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
    BIO* chain = ::BIO_new_mem_buf(certificate.chain_pem.data(),
                                   static_cast<int>(certificate.chain_pem.size()));
    bool leaf = true;
    while (X509* cert = ::PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
      if (leaf) {
        EXPECT_EQ(::SSL_CTX_use_certificate(context_, cert), 1);
        ::X509_free(cert);
      } else {
        ::SSL_CTX_add0_chain_cert(context_, cert);
      }
      leaf = false;
    }
    ::BIO_free(chain);
    ::ERR_clear_error();
    BIO* key = ::BIO_new_mem_buf(certificate.private_key_pem.data(),
                                 static_cast<int>(certificate.private_key_pem.size()));
    EVP_PKEY* pkey = ::PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    EXPECT_EQ(::SSL_CTX_use_PrivateKey(context_, pkey), 1);
    ::EVP_PKEY_free(pkey);
    ::BIO_free(key);
    ::SSL_CTX_set_alpn_select_cb(
        context_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) {
          static constexpr unsigned char kH2[] = {2, 'h', '2'};
          unsigned char* selected = nullptr;
          if (::SSL_select_next_proto(&selected, outlen, kH2, sizeof kH2, in, inlen) !=
              OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;
          }
          *out = selected;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    ::SSL_CTX_set_max_send_fragment(context_, 512);
    ::SSL_CTX_set_num_tickets(context_, 0);
    // Application data in every ticket: each one runs to several records.
    ::SSL_CTX_set_session_ticket_cb(
        context_,
        [](SSL* ssl, void*) {
          const std::string data(3000, 'T');
          return ::SSL_SESSION_set1_ticket_appdata(::SSL_get_session(ssl), data.data(),
                                                   data.size());
        },
        [](SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS, void*) {
          return SSL_TICKET_RETURN_IGNORE;
        },
        nullptr);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (small_window) {
      const int size = 4096;  // taken on by the accepted sockets
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    EXPECT_EQ(::pipe(wake_), 0);
    EXPECT_EQ(::pipe(resume_), 0);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~TlsFront() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    (void)!::write(wake_[1], "x", 1);
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(resume_[0]);
    ::close(resume_[1]);
    ::SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int tickets() const { return tickets_; }

  // The first record of a new session ticket goes out; the rest waits for send_ticket_rest().
  // Returns once the record is sent.
  void send_ticket_start() { command(true); }
  void send_ticket_rest() { command(false); }
  // The connection's bytes from the client are left unread from its next look on, until
  // resume_reading().
  void pause_reading() { paused_ = true; }
  void resume_reading() {
    paused_ = false;
    (void)!::write(resume_[1], "r", 1);
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  void command(bool start) {
    std::promise<void> done;
    auto future = done.get_future();
    {
      std::lock_guard lock(mutex_);
      commands_.push_back({start, std::move(done)});
    }
    (void)!::write(wake_[1], "c", 1);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Each record in a write of its own; behind records held back, when there are any.
  void send_records(int fd, std::string bytes, std::string& held, bool hold_all) {
    if (!held.empty() || hold_all) {
      held += bytes;
      return;
    }
    std::string_view rest = bytes;
    while (rest.size() >= 5) {
      const std::size_t length =
          (static_cast<std::uint8_t>(rest[3]) << 8) | static_cast<std::uint8_t>(rest[4]);
      const auto record = rest.substr(0, std::min(rest.size(), 5 + length));
      (void)::send(fd, record.data(), record.size(), MSG_NOSIGNAL);
      rest.remove_prefix(record.size());
    }
  }

  static std::string take(BIO* out) {
    std::string bytes(static_cast<std::size_t>(BIO_pending(out)), '\0');
    if (!bytes.empty()) ::BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }

  void serve(int client) {
    SSL* ssl = ::SSL_new(context_);
    BIO* in = ::BIO_new(::BIO_s_mem());
    BIO* out = ::BIO_new(::BIO_s_mem());
    ::SSL_set_bio(ssl, in, out);
    ::SSL_set_accept_state(ssl);
    std::string held;
    char buffer[16 * 1024];
    const int backend = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto finish = [&] {
      ::SSL_free(ssl);
      ::close(client);
      ::close(backend);
    };
    for (;;) {
      const int r = ::SSL_do_handshake(ssl);
      send_records(client, take(out), held, false);
      if (r == 1) break;
      if (::SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return finish();
      const auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return finish();
      ::BIO_write(in, buffer, static_cast<int>(n));
    }
    sockaddr_in address = loopback(backend_port_);
    if (::connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return finish();
    }
    while (!stopping_) {
      const short from_client = paused_ ? 0 : POLLIN;
      pollfd fds[4] = {{client, from_client, 0},
                       {backend, POLLIN, 0},
                       {wake_[0], POLLIN, 0},
                       {resume_[0], POLLIN, 0}};
      if (::poll(fds, 4, -1) < 0) break;
      if ((fds[3].revents & POLLIN) != 0) {
        char c = 0;
        (void)!::read(resume_[0], &c, 1);
      }
      if (paused_) fds[0].revents = 0;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        ::BIO_write(in, buffer, static_cast<int>(n));
        std::size_t got = 0;
        while (::SSL_read_ex(ssl, buffer, sizeof buffer, &got) == 1) {
          (void)::send(backend, buffer, got, MSG_NOSIGNAL);
        }
        send_records(client, take(out), held, false);
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const auto n = ::recv(backend, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        std::size_t written = 0;
        ::SSL_write_ex(ssl, buffer, static_cast<std::size_t>(n), &written);
        if (chatter_) {
          ::SSL_new_session_ticket(ssl);
          ::SSL_do_handshake(ssl);
          ++tickets_;
          ::SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
          ::SSL_do_handshake(ssl);
        }
        send_records(client, take(out), held, false);
      }
      if ((fds[2].revents & POLLIN) != 0) {
        std::unique_lock lock(mutex_);
        if (commands_.empty()) continue;  // the stop, or a command another connection took
        char c = 0;
        (void)!::read(wake_[0], &c, 1);
        auto next = std::move(commands_.front());
        commands_.pop_front();
        lock.unlock();
        if (next.first) {
          ::SSL_new_session_ticket(ssl);
          ::SSL_do_handshake(ssl);
          ++tickets_;
          const std::string ticket = take(out);
          const std::size_t first = 5 + ((static_cast<std::uint8_t>(ticket[3]) << 8) |
                                         static_cast<std::uint8_t>(ticket[4]));
          EXPECT_GT(ticket.size(), first) << "the ticket fits one record";
          send_records(client, ticket.substr(0, first), held, false);
          held = ticket.substr(first);
        } else {
          send_records(client, std::exchange(held, {}), held, false);
        }
        next.second.set_value();
      }
    }
    finish();
  }

  std::uint16_t backend_port_;
  bool chatter_;
  SSL_CTX* context_ = nullptr;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int resume_[2] = {-1, -1};
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> tickets_{0};
  std::mutex mutex_;
  std::deque<std::pair<bool, std::promise<void>>> commands_;
  std::thread accept_thread_;
  std::vector<std::thread> threads_;  // only the accept loop adds, until it is joined
};

class ServerTlsMessages : public ::testing::Test {
 protected:
  ServerTlsMessages() { fake_.answer_always("GetPolicy", Answer::reply(kestro::PolicyResponse{})); }

  Channel channel(std::uint16_t port) {
    ChannelOptions o{"localhost", port, nullptr};
    auto context = net::make_client_tls_context(
        net::TlsClientSettings{false, {ca_.certificate_pem()}, {}, {}});
    EXPECT_TRUE(context);
    o.tls = *context;
    return Channel(test_runtime().executor(), o);
  }

  ::kestro::testing::TestCa ca_;
  ::kestro::testing::IssuedCertificate server_ = ca_.issue_server({"localhost"});
  FakeControlPlane fake_;
};

TEST_F(ServerTlsMessages, ACallWrittenWhileASessionTicketIsHalfReadWaitsForTheRestAndGoesOn) {
  TlsFront front(static_cast<std::uint16_t>(fake_.port()), server_);
  auto c = channel(front.port());
  auto first = run(c.unary(policy_request("first")));
  ASSERT_TRUE(first) << short_text(first.error());

  // The ticket's first record is read; TLS cannot write before it has the rest.
  front.send_ticket_start();
  auto pending = asio::co_spawn(test_runtime().executor(), c.unary(policy_request("second")),
                                asio::use_future);
  // The call is on the connection (its stream open, its request held), or already ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         run(c.stats()).open_streams == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  front.send_ticket_rest();
  auto second = pending.get();
  ASSERT_TRUE(second) << short_text(second.error());

  auto third = run(c.unary(policy_request("third")));
  ASSERT_TRUE(third) << short_text(third.error());
  EXPECT_EQ(run(c.stats()).connections_opened, 1u);
  EXPECT_EQ(front.connections(), 1);
  EXPECT_EQ(fake_.calls("GetPolicy").size(), 3u);
}

TEST_F(ServerTlsMessages, ACallWrittenWhileTheServerReadsNothingArrivesWholeOnceItReads) {
  TlsFront front(static_cast<std::uint16_t>(fake_.port()), server_, /*chatter=*/false,
                 /*small_window=*/true);
  auto c = channel(front.port());
  auto first = run(c.unary(policy_request("first")));
  ASSERT_TRUE(first) << short_text(first.error());

  // The server reads nothing for a while: what its socket does not take is held for it (as much
  // as the flow-control window lets out).
  front.pause_reading();
  const std::string body = body_text(1, 3'000'000);
  auto pending =
      asio::co_spawn(test_runtime().executor(), c.unary(policy_request(body)), asio::use_future);
  // The call is on the connection, its request going out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (run(c.stats()).open_streams == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    ASSERT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
  front.resume_reading();
  auto second = pending.get();
  ASSERT_TRUE(second) << short_text(second.error());

  const auto received = fake_.calls("GetPolicy");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].request_as<kestro::PolicyRequest>().client_request(), body);
  EXPECT_EQ(run(c.stats()).connections_opened, 1u);
}

TEST_F(ServerTlsMessages, TicketsAndKeyUpdatesInSmallRecordsAmidAnswersLeaveEveryCallWhole) {
  TlsFront front(static_cast<std::uint16_t>(fake_.port()), server_, /*chatter=*/true);
  auto c = channel(front.port());
  const std::vector<std::size_t> sizes = {1, 700, 16'385, 70'000, 200'000};
  for (int round = 0; round < 3; ++round) {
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
  }
  EXPECT_GT(front.tickets(), 3);
  EXPECT_EQ(run(c.stats()).connections_opened, 1u);
  EXPECT_EQ(front.connections(), 1);
  EXPECT_EQ(fake_.calls("GetPolicy").size(), 3 * sizes.size());
}

}  // namespace
}  // namespace kestro::rpc
