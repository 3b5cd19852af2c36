#include "kestro/testing/net/tcp_relay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>

namespace kestro::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read ahead of the far end before the relay stops reading a direction.
constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;
// The longest a carrier sleeps without looking at its commands.
constexpr std::chrono::milliseconds kTick{20};

int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One direction of a connection: bytes read from `from`, each chunk due at a time, written to
// `to` in order.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<std::pair<Clock::time_point, std::string>> queue;
  std::size_t queued_bytes = 0;
  std::size_t offset = 0;  // of the front chunk, already written
  bool ended = false;      // `from` sent its end
  bool shut = false;       // the end was passed on to `to`
  bool blocked = false;    // `to` took no more
};

}  // namespace

struct TcpRelay::Connection {
  int client = -1;
  int peer = -1;
  int wake = -1;  // an eventfd: a command is waiting
  std::atomic<bool> freeze{false};
  std::atomic<bool> parked{false};  // the carrier has seen the freeze and carries nothing more
  std::atomic<bool> close_requested{false};
  std::atomic<bool> ended{false};

  void poke() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = write(wake, &one, sizeof one);
  }
};

TcpRelay::TcpRelay(std::uint16_t peer_port, std::uint16_t listen_port) : peer_port_(peer_port) {
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listen_port);
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "the relay cannot listen on loopback";
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() {
  stopping_ = true;
  if (stop_pipe_[1] >= 0) {
    [[maybe_unused]] const auto n = write(stop_pipe_[1], "x", 1);
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& connection : connections_) connection->poke();
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& carrier : carriers_) carrier.join();
  for (const int fd : held_fds_) close(fd);
  for (const auto& connection : connections_) {
    if (connection->client >= 0) close(connection->client);
    if (connection->peer >= 0) close(connection->peer);
    close(connection->wake);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  for (const int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
}

void TcpRelay::freeze_open() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& connection : connections_) {
      if (!connection->ended && !connection->freeze) {
        connection->freeze = true;
        connection->poke();
        open.push_back(connection);
        ++counts_.frozen;
      }
    }
  }
  // Returns once no byte can pass any more.
  for (const auto& connection : open) {
    while (!connection->parked && !connection->ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void TcpRelay::close_open() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    for (const auto& connection : connections_) {
      if (!connection->ended && !connection->freeze) {
        connection->close_requested = true;
        connection->poke();
        open.push_back(connection);
      }
    }
  }
  for (const auto& connection : open) {
    while (!connection->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TcpRelay::set_delay(std::chrono::milliseconds toward_peer, std::chrono::milliseconds back) {
  delay_toward_peer_us_ =
      std::chrono::duration_cast<std::chrono::microseconds>(toward_peer).count();
  delay_back_us_ = std::chrono::duration_cast<std::chrono::microseconds>(back).count();
}

TcpRelay::Stats TcpRelay::stats() const {
  std::lock_guard lock(mutex_);
  Stats stats = counts_;
  stats.bytes_toward_peer = bytes_toward_peer_;
  stats.bytes_back = bytes_back_;
  return stats;
}

void TcpRelay::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const Mode mode = mode_;
    std::lock_guard lock(mutex_);
    ++counts_.accepted;
    if (mode == Mode::kRefuse) {
      ++counts_.refused;
      close(client);
      continue;
    }
    if (mode == Mode::kHold) {
      ++counts_.held;
      held_fds_.push_back(client);
      continue;
    }
    const int peer = connect_to(peer_port_);
    if (peer < 0) {
      close(client);
      continue;
    }
    ++counts_.carried;
    auto connection = std::make_shared<Connection>();
    connection->client = client;
    connection->peer = peer;
    connection->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    connections_.push_back(connection);
    carriers_.emplace_back([this, connection] { carry(connection); });
  }
}

void TcpRelay::carry(const std::shared_ptr<Connection>& connection) {
  set_nonblocking(connection->client);
  set_nonblocking(connection->peer);
  Direction directions[2];
  directions[0].from = connection->client;
  directions[0].to = connection->peer;
  directions[1].from = connection->peer;
  directions[1].to = connection->client;
  std::atomic<std::uint64_t>* const counters[2] = {&bytes_toward_peer_, &bytes_back_};
  const std::atomic<std::int64_t>* const delays[2] = {&delay_toward_peer_us_, &delay_back_us_};
  char buffer[64 * 1024];
  bool failed = false;

  while (!stopping_ && !failed) {
    if (connection->close_requested) break;
    if (connection->freeze) {
      // Dead from here on: nothing is read or written, the sockets stay open until the relay
      // ends.
      connection->parked = true;
      pollfd wake{connection->wake, POLLIN, 0};
      poll(&wake, 1, static_cast<int>(kTick.count()));
      std::uint64_t drained = 0;
      [[maybe_unused]] const auto n = read(connection->wake, &drained, sizeof drained);
      continue;
    }

    // Hand on what is due.
    auto now = Clock::now();
    auto next_due = now + kTick;
    for (int d = 0; d < 2 && !failed; ++d) {
      auto& direction = directions[d];
      direction.blocked = false;
      while (!direction.queue.empty()) {
        auto& [due, bytes] = direction.queue.front();
        if (due > now) {
          next_due = std::min(next_due, due);
          break;
        }
        const ssize_t n = send(direction.to, bytes.data() + direction.offset,
                               bytes.size() - direction.offset, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          direction.blocked = true;
          break;
        }
        if (n <= 0) {
          failed = true;
          break;
        }
        *counters[d] += static_cast<std::uint64_t>(n);
        direction.offset += static_cast<std::size_t>(n);
        if (direction.offset == bytes.size()) {
          direction.queued_bytes -= bytes.size();
          direction.offset = 0;
          direction.queue.pop_front();
        }
      }
      if (direction.ended && direction.queue.empty() && !direction.shut) {
        shutdown(direction.to, SHUT_WR);
        direction.shut = true;
      }
    }
    if (failed || (directions[0].shut && directions[1].shut)) break;

    // Wait for bytes, for room, for the next due chunk or for a command.
    pollfd fds[3] = {
        {connection->client, 0, 0}, {connection->peer, 0, 0}, {connection->wake, POLLIN, 0}};
    for (int d = 0; d < 2; ++d) {
      const auto& direction = directions[d];
      pollfd& from = fds[d];
      pollfd& to = fds[1 - d];
      if (!direction.ended && direction.queued_bytes < kMaxQueued) from.events |= POLLIN;
      if (direction.blocked) to.events |= POLLOUT;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_due - now);
    const int timeout = static_cast<int>(std::clamp<long>(wait.count(), 0, kTick.count()));
    if (poll(fds, 3, timeout) < 0 && errno != EINTR) break;
    if ((fds[2].revents & POLLIN) != 0) {
      std::uint64_t drained = 0;
      [[maybe_unused]] const auto n = read(connection->wake, &drained, sizeof drained);
    }
    // A freeze that came during the wait takes what was read before it too.
    if (connection->freeze || connection->close_requested) continue;
    now = Clock::now();
    for (int d = 0; d < 2; ++d) {
      auto& direction = directions[d];
      if ((fds[d].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || direction.ended) continue;
      const ssize_t n = recv(direction.from, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) {
        direction.ended = true;
        continue;
      }
      direction.queue.emplace_back(now + std::chrono::microseconds(delays[d]->load()),
                                   std::string(buffer, static_cast<std::size_t>(n)));
      direction.queued_bytes += static_cast<std::size_t>(n);
    }
  }
  if (connection->freeze) {
    // Frozen while the relay ends: its sockets are closed with the relay.
    connection->parked = true;
    return;
  }
  // Both ends close together: a failure on one side is an end on the other.
  std::lock_guard lock(mutex_);
  close(connection->client);
  close(connection->peer);
  connection->client = -1;
  connection->peer = -1;
  connection->ended = true;
}

}  // namespace kestro::testing
