#pragma once

// A TCP relay on loopback between the host and a peer (its control plane): every connection it
// accepts it carries to the peer, both ways, half-closes included, and on command it makes the
// path fail as a network does:
// - freeze: the connections open now stop carrying bytes for good, and their sockets stay open,
//   so that neither end sees a reset or an end (a path that died silently, as behind a NAT that
//   forgot it); connections made later are carried as usual;
// - refuse: each new connection is closed as soon as it is accepted;
// - hold: each new connection is accepted and nothing is ever carried (a black hole);
// - delay: each direction's bytes are handed on a fixed time after they arrived (half a round
//   trip each way), in order;
// - resume: new connections are carried again (frozen ones stay frozen: a dead path does not come
//   back).
// Test support only; one thread per connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestro::testing {

class TcpRelay {
 public:
  // Listens on 127.0.0.1 at `listen_port` (0: a free port) and carries to 127.0.0.1:`peer_port`.
  explicit TcpRelay(std::uint16_t peer_port, std::uint16_t listen_port = 0);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return port_; }

  // Every connection open now stops carrying bytes and keeps its sockets open.
  void freeze_open();
  // Ends every connection open now that is not frozen: both of its sockets are closed.
  void close_open();
  // What becomes of the connections accepted from now on.
  void refuse_new() { mode_ = Mode::kRefuse; }
  void hold_new() { mode_ = Mode::kHold; }
  void resume() { mode_ = Mode::kCarry; }
  // Each byte is handed on this long after it arrived: toward the peer, and back.
  void set_delay(std::chrono::milliseconds toward_peer, std::chrono::milliseconds back);

  struct Stats {
    std::size_t accepted = 0;  // every connection the relay accepted
    std::size_t carried = 0;   // connected to the peer and carried
    std::size_t refused = 0;
    std::size_t held = 0;
    std::size_t frozen = 0;
    std::uint64_t bytes_toward_peer = 0;
    std::uint64_t bytes_back = 0;
  };
  Stats stats() const;

 private:
  enum class Mode { kCarry, kRefuse, kHold };
  struct Connection;

  void accept_loop();
  void carry(const std::shared_ptr<Connection>& connection);

  std::uint16_t peer_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<Mode> mode_{Mode::kCarry};
  std::atomic<std::int64_t> delay_toward_peer_us_{0};
  std::atomic<std::int64_t> delay_back_us_{0};
  std::atomic<std::uint64_t> bytes_toward_peer_{0};
  std::atomic<std::uint64_t> bytes_back_{0};

  mutable std::mutex mutex_;
  Stats counts_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<int> held_fds_;
  std::vector<std::thread> carriers_;
  std::thread acceptor_;
};

}  // namespace kestro::testing
