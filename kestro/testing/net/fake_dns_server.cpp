#include "kestro/testing/net/fake_dns_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestro::testing {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint8_t kNxDomain = 3;

enum class Mode { kAnswer, kHold, kNever };

struct Entry {
  Mode mode = Mode::kAnswer;
  std::array<std::uint8_t, 4> address{};
  std::chrono::milliseconds delay{0};
  std::size_t questions = 0;
};

struct Pending {
  Clock::time_point at;
  std::string name;  // empty unless held
  Bytes reply;
  sockaddr_in peer{};
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::size_t end = 0;  // offset just past the question
};

std::optional<Question> read_question(const Bytes& packet) {
  if (packet.size() < 12 || packet[4] != 0 || packet[5] != 1) return std::nullopt;
  Question question;
  std::size_t at = 12;
  while (true) {
    if (at >= packet.size()) return std::nullopt;
    const std::size_t length = packet[at++];
    if (length == 0) break;
    if (length > 63 || at + length > packet.size()) return std::nullopt;
    if (!question.name.empty()) question.name.push_back('.');
    question.name.append(reinterpret_cast<const char*>(&packet[at]), length);
    at += length;
  }
  if (at + 4 > packet.size()) return std::nullopt;
  question.type = static_cast<std::uint16_t>(packet[at] << 8 | packet[at + 1]);
  question.end = at + 4;
  question.name = lower(question.name);
  return question;
}

// The reply to `packet`: its question, and one A record when `address` is given.
Bytes make_reply(const Bytes& packet, const Question& question, std::uint8_t rcode,
                 const std::array<std::uint8_t, 4>* address) {
  Bytes reply(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(question.end));
  reply[2] = static_cast<std::uint8_t>(0x80 | (packet[2] & 0x01));  // a response; RD echoed
  reply[3] = static_cast<std::uint8_t>(0x80 | rcode);               // recursion available
  reply[6] = 0;
  reply[7] = address != nullptr ? 1 : 0;
  reply[8] = reply[9] = reply[10] = reply[11] = 0;
  if (address != nullptr) {
    const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    reply.insert(reply.end(), std::begin(record), std::end(record));
    reply.insert(reply.end(), address->begin(), address->end());
  }
  return reply;
}

}  // namespace

struct FakeDnsServer::Impl {
  int socket_fd = -1;
  int wake_fd = -1;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  bool stopping = false;
  std::map<std::string, Entry> table;
  std::vector<Pending> pending;
  std::thread thread;

  ~Impl() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    wake();
    if (thread.joinable()) thread.join();
    if (socket_fd >= 0) ::close(socket_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  void set(std::string_view name, Entry entry) {
    {
      const std::lock_guard lock(mutex);
      table[lower(name)] = entry;
    }
    wake();
  }

  void receive() {
    Bytes packet(512);
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const auto got = ::recvfrom(socket_fd, packet.data(), packet.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&peer), &size);
    if (got <= 0) return;
    packet.resize(static_cast<std::size_t>(got));
    const auto question = read_question(packet);
    if (!question) return;
    const std::lock_guard lock(mutex);
    const auto it = table.find(question->name);
    if (it == table.end()) {
      send(make_reply(packet, *question, kNxDomain, nullptr), peer);
      return;
    }
    Entry& entry = it->second;
    const bool a = question->type == kTypeA;
    if (a) ++entry.questions;
    if (entry.mode == Mode::kNever) return;
    Pending reply{Clock::now() + entry.delay, "",
                  make_reply(packet, *question, 0, a ? &entry.address : nullptr), peer};
    if (entry.mode == Mode::kHold) reply.name = question->name;
    if (entry.mode == Mode::kAnswer && entry.delay.count() == 0) {
      send(reply.reply, peer);
    } else {
      pending.push_back(std::move(reply));
    }
  }

  void send(const Bytes& reply, const sockaddr_in& peer) const {
    (void)::sendto(socket_fd, reply.data(), reply.size(), 0,
                   reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  }

  // Sends what is due; the time until the next delayed reply, in milliseconds (-1: none).
  int send_due() {
    const std::lock_guard lock(mutex);
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto it = pending.begin(); it != pending.end();) {
      const bool held = !it->name.empty() && table[it->name].mode == Mode::kHold;
      if (!held && it->at <= now) {
        send(it->reply, it->peer);
        it = pending.erase(it);
        continue;
      }
      if (!held && (!next || it->at < *next)) next = it->at;
      ++it;
    }
    if (!next) return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
  }

  void run() {
    for (;;) {
      {
        const std::lock_guard lock(mutex);
        if (stopping) return;
      }
      const int timeout = send_due();
      pollfd fds[2] = {{socket_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);
      }
      if (fds[0].revents & POLLIN) receive();
    }
  }
};

core::Result<std::unique_ptr<FakeDnsServer>> FakeDnsServer::start(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->socket_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (impl->wake_fd < 0 || impl->socket_fd < 0 ||
      ::bind(impl->socket_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(impl->socket_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return core::fail(std::string("cannot listen for DNS questions on 127.0.0.1:") +
                      std::to_string(port) + ": " + std::strerror(errno));
  }
  impl->port = ntohs(address.sin_port);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<FakeDnsServer>(new FakeDnsServer(std::move(impl)));
}

FakeDnsServer::FakeDnsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeDnsServer::~FakeDnsServer() = default;

namespace {

std::array<std::uint8_t, 4> octets(std::string_view ipv4) {
  in_addr parsed{};
  std::array<std::uint8_t, 4> out{};
  if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &parsed) == 1) {
    std::memcpy(out.data(), &parsed.s_addr, 4);
  }
  return out;
}

}  // namespace

void FakeDnsServer::answer(std::string_view name, std::string_view ipv4,
                           std::chrono::milliseconds delay) {
  impl_->set(name, Entry{Mode::kAnswer, octets(ipv4), delay, 0});
}

void FakeDnsServer::hold(std::string_view name, std::string_view ipv4) {
  impl_->set(name, Entry{Mode::kHold, octets(ipv4), std::chrono::milliseconds(0), 0});
}

void FakeDnsServer::release(std::string_view name) {
  {
    const std::lock_guard lock(impl_->mutex);
    auto& entry = impl_->table[lower(name)];
    entry.mode = Mode::kAnswer;
  }
  impl_->wake();
}

void FakeDnsServer::never_answer(std::string_view name) {
  impl_->set(name, Entry{Mode::kNever, {}, std::chrono::milliseconds(0), 0});
}

std::size_t FakeDnsServer::questions_for(std::string_view name) const {
  const std::lock_guard lock(impl_->mutex);
  const auto it = impl_->table.find(lower(name));
  return it == impl_->table.end() ? 0 : it->second.questions;
}

std::uint16_t FakeDnsServer::port() const { return impl_->port; }

}  // namespace kestro::testing
