// Faulty peers against the real kestro_proxy_host program: server workloads that refuse, stay
// silent, break off, never end, answer nonsense or crawl; a control plane that is down, silent,
// holds its answers or shows a certificate the host does not trust; a control plane that refuses
// or delays the event reports, with events large enough to meet the queue's byte bound; and a host
// whose uptime has passed the pause threshold. Every row states the client's answer and when it
// comes, shows that another client is served meanwhile, and that the host's descriptors and
// memory come back to their level. Some rows wait out the engine's own limits (120 s without
// progress on a server connection, 30 s for a control-plane call), which nothing in the host
// shortens, so every row runs at once against a host of its own: the table takes about as long
// as its slowest row.
//
// Then a stop signal in the middle of a load, while the dispatch task waits on a slow control
// plane: the host ends with status 0 and every event of every answered request arrives.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestro.pb.h"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"
#include "kestro/testing/proxy_host/host_test_support.hpp"

namespace kestro::testing::proxy_host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
// An answer that waits for no limit of the engine; generous, for a machine busy with every row.
constexpr milliseconds kAtOnce{10000};
// Only bounds on how long a broken host may keep a row waiting; no outcome depends on them.
constexpr milliseconds kSlack{15000};
constexpr milliseconds kSettleBound{10000};
// The body bytes a client keeps of an answer; the rest is only counted.
constexpr std::size_t kKeptBody = 64 * kKiB;

// ---- The client ----

// One answer as a raw client saw it.
struct Reply {
  int status = 0;    // 0 when no head arrived
  std::string body;  // decoded, its first kKeptBody bytes
  std::uint64_t body_bytes = 0;
  bool complete = false;  // the body's framing said it ended
  bool closed = false;    // the host ended the connection
  milliseconds after{0};  // from the send to the end of the reading
};

// A client connection on a blocking socket, read through poll so that no read outlasts its bound.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(connect_loopback(port)) {}
  ~Client() { close_now(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send_all(std::string_view bytes) {
    sent_at_ = Clock::now();
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }

  // Reads one answer until its body ends, the host closes, `stop_at` body bytes have arrived, or
  // `until` passes.
  Reply read_reply(Clock::time_point until,
                   std::uint64_t stop_at = std::numeric_limits<std::uint64_t>::max()) {
    Reply reply;
    std::optional<std::uint64_t> length_left;
    bool chunked = false;
    enum class Chunk { kSize, kData, kDataEnd, kTrailer } chunk = Chunk::kSize;
    std::uint64_t chunk_left = 0;
    bool have_head = false;
    const auto take = [&](std::size_t n) {
      if (reply.body.size() < kKeptBody) {
        reply.body.append(data_, 0, std::min(n, kKeptBody - reply.body.size()));
      }
      reply.body_bytes += n;
      data_.erase(0, n);
    };
    for (;;) {
      if (!have_head) {
        const auto end = data_.find("\r\n\r\n");
        if (end != std::string::npos) {
          have_head = true;
          std::string head = data_.substr(0, end + 2);
          data_.erase(0, end + 4);
          if (head.starts_with("HTTP/1.") && head.size() > 12) {
            reply.status = std::atoi(head.substr(9, 3).c_str());
          }
          std::transform(head.begin(), head.end(), head.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
          if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
            length_left = std::stoull(head.substr(at + 17));
          }
          chunked = head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos;
        }
      }
      if (have_head && length_left) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(*length_left, data_.size()));
        take(n);
        *length_left -= n;
        reply.complete = *length_left == 0;
      } else if (have_head && chunked) {
        for (bool more = true; more && !reply.complete;) {
          switch (chunk) {
            case Chunk::kSize: {
              const auto end = data_.find("\r\n");
              if (end == std::string::npos) {
                more = false;
                break;
              }
              chunk_left = std::stoull(data_.substr(0, end), nullptr, 16);
              data_.erase(0, end + 2);
              chunk = chunk_left == 0 ? Chunk::kTrailer : Chunk::kData;
              break;
            }
            case Chunk::kData: {
              const auto n =
                  static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left, data_.size()));
              take(n);
              chunk_left -= n;
              if (chunk_left > 0) more = false;
              if (chunk_left == 0) chunk = Chunk::kDataEnd;
              break;
            }
            case Chunk::kDataEnd:
              if (data_.size() < 2) {
                more = false;
                break;
              }
              data_.erase(0, 2);
              chunk = Chunk::kSize;
              break;
            case Chunk::kTrailer: {
              const auto end = data_.find("\r\n");
              if (end == std::string::npos) {
                more = false;
                break;
              }
              data_.erase(0, end + 2);
              reply.complete = end == 0;
              break;
            }
          }
        }
      } else if (have_head) {
        take(data_.size());
      }
      if (reply.complete || reply.closed || reply.body_bytes >= stop_at || Clock::now() >= until) {
        break;
      }
      if (!read_some(until)) reply.closed = true;
    }
    reply.after = std::chrono::duration_cast<milliseconds>(Clock::now() - sent_at_);
    return reply;
  }

  // Whether the host ends the connection before `until` (bytes that still come are dropped).
  bool wait_closed(Clock::time_point until) {
    while (Clock::now() < until) {
      if (!read_some(until)) return true;
      data_.clear();
    }
    return false;
  }

  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  // Waits up to 100 ms for bytes and appends them; false once the connection has ended.
  bool read_some(Clock::time_point until) {
    if (fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(std::clamp<long>(left, 0, 100))) <= 0) return true;
    char buffer[64 * 1024];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    data_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string data_;
  Clock::time_point sent_at_ = Clock::now();
};

std::string get_request(const std::string& authority, const std::string& path,
                        const std::string& extra_fields = "", bool close = true) {
  return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
         extra_fields + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// One request on a connection of its own.
Reply ask(std::uint16_t proxy_port, const std::string& request, milliseconds bound) {
  Client client(proxy_port);
  client.send_all(request);
  return client.read_reply(Clock::now() + bound);
}

// What a load of requests on keep-alive connections saw.
struct Load {
  std::uint64_t answered = 0;  // 200 with its whole body
  std::uint64_t other = 0;
  milliseconds slowest{0};
  milliseconds took{0};
};

// `clients` connections at once, each sending `each` requests one after the other.
Load run_load(std::uint16_t proxy_port, int clients, int each, const std::string& request,
              milliseconds bound) {
  std::mutex mutex;
  Load load;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Client client(proxy_port);
      Load mine;
      for (int i = 0; i < each; ++i) {
        client.send_all(request);
        const Reply reply = client.read_reply(Clock::now() + bound);
        mine.slowest = std::max(mine.slowest, reply.after);
        if (reply.status != 200 || !reply.complete) {
          mine.other += static_cast<std::uint64_t>(each - i);
          break;
        }
        ++mine.answered;
      }
      std::lock_guard lock(mutex);
      load.answered += mine.answered;
      load.other += mine.other;
      load.slowest = std::max(load.slowest, mine.slowest);
    });
  }
  for (auto& thread : threads) thread.join();
  load.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return load;
}

// ---- Faulty peers ----

// A loopback server that hands each connection it accepts to `behaviour`, on a thread of its own,
// and closes it when the behaviour returns.
class ScriptedServer {
 public:
  using Behaviour = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit ScriptedServer(Behaviour behaviour)
      : behaviour_(std::move(behaviour)), listen_fd_(listen_loopback(port_)) {
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    for (auto& thread : threads_) thread.join();
    close(listen_fd_);
  }

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted whose behaviour has not ended.
  std::size_t open_connections() const { return open_; }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = accept_connection(listen_fd_, stopping_);
      if (fd < 0) return;
      // A blocked send gives up after a second, so that a behaviour sees the stop.
      timeval bound{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      ++open_;
      threads_.emplace_back([this, fd] {
        behaviour_(fd, stopping_);
        close(fd);
        --open_;
      });
    }
  }

  Behaviour behaviour_;
  std::uint16_t port_ = 0;
  int listen_fd_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// Reads and drops what comes until the peer closes, or until the server stops.
void hold(int fd, const std::atomic<bool>& stopping) {
  char buffer[16 * 1024];
  while (!stopping) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

// Reads a request head; false when the peer closed first.
bool read_head(int fd, const std::atomic<bool>& stopping) {
  std::string head;
  char buffer[16 * 1024];
  while (!stopping && head.find("\r\n\r\n") == std::string::npos) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return !stopping;
}

// Sends all of `bytes`; false when the peer is gone or the server stops.
bool send_bytes(int fd, std::string_view bytes, const std::atomic<bool>& stopping) {
  while (!bytes.empty() && !stopping) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  return bytes.empty();
}

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A healthy server workload: "ok" to every request, on every connection for as long as it lasts.
void answer_ok(int fd, const std::atomic<bool>& stopping) {
  while (read_head(fd, stopping) && send_bytes(fd, kOk, stopping)) {
  }
}

ScriptedServer::Behaviour answer_then_hold(std::string answer) {
  return [answer](int fd, const std::atomic<bool>& stopping) {
    if (read_head(fd, stopping) && send_bytes(fd, answer, stopping)) hold(fd, stopping);
  };
}

ScriptedServer::Behaviour answer_then_close(std::string answer) {
  return [answer](int fd, const std::atomic<bool>& stopping) {
    if (read_head(fd, stopping)) send_bytes(fd, answer, stopping);
  };
}

// The head one byte per `interval`, then the body at once.
ScriptedServer::Behaviour dribble_head(std::string head, milliseconds interval, std::string body) {
  return [=](int fd, const std::atomic<bool>& stopping) {
    if (!read_head(fd, stopping)) return;
    for (const char byte : head) {
      if (!send_bytes(fd, std::string_view(&byte, 1), stopping)) return;
      std::this_thread::sleep_for(interval);
    }
    if (send_bytes(fd, body, stopping)) hold(fd, stopping);
  };
}

// A chunked body that never ends, 64 KiB a chunk, until the peer goes away.
void endless_body(int fd, const std::atomic<bool>& stopping) {
  if (!read_head(fd, stopping)) return;
  if (!send_bytes(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", stopping)) return;
  const std::string chunk = "10000\r\n" + std::string(64 * kKiB, 'z') + "\r\n";
  while (send_bytes(fd, chunk, stopping)) {
  }
}

// Answers each call after `delay`, from a thread of its own, so that no gRPC thread sleeps.
class DelayedAnswers {
 public:
  explicit DelayedAnswers(milliseconds delay) : delay_(delay), thread_([this] { run(); }) {}
  ~DelayedAnswers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  DelayedAnswers(const DelayedAnswers&) = delete;
  DelayedAnswers& operator=(const DelayedAnswers&) = delete;

  controlplane::Answer later(std::string message) {
    controlplane::Answer answer;
    answer.feed = std::make_shared<controlplane::StreamFeed>();
    {
      std::lock_guard lock(mutex_);
      due_.push_back({Clock::now() + delay_, answer.feed, std::move(message)});
    }
    wake_.notify_all();
    return answer;
  }

 private:
  struct Due {
    Clock::time_point at;
    std::shared_ptr<controlplane::StreamFeed> feed;
    std::string message;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        if (stopping_) return;
        wake_.wait(lock);
        continue;
      }
      // On the way out every call is answered at once.
      if (!stopping_ && Clock::now() < due_.front().at) {
        // A copy: the wait lets go of the lock, and a push may move the queue meanwhile.
        const auto at = due_.front().at;
        wake_.wait_until(lock, at);
        continue;
      }
      Due due = std::move(due_.front());
      due_.erase(due_.begin());
      lock.unlock();
      due.feed->push_raw(std::move(due.message));
      due.feed->finish();
      lock.lock();
    }
  }

  milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Due> due_;
  bool stopping_ = false;
  std::thread thread_;
};

// ---- The table ----

enum class Fault {
  kServerRefuses,
  kServerSilent,
  kServerHalfResponse,
  kServerEndlessBody,
  kServerMalformedStatusLine,
  kServerDribblesHead,
  kControlPlaneRefuses,
  kControlPlaneSilent,
  kControlPlaneHoldsThePolicy,
  kControlPlaneUntrusted,
  kReportsRefused,
  kReportsSlow,
  kLargeEventsReportsRefused,
  kPastThePauseThreshold,
};

bool control_plane_fault(Fault fault) {
  return fault == Fault::kControlPlaneRefuses || fault == Fault::kControlPlaneSilent ||
         fault == Fault::kControlPlaneHoldsThePolicy || fault == Fault::kControlPlaneUntrusted;
}

struct Row {
  std::string name{};
  Fault fault = Fault::kServerRefuses;
  // The answer: its status and, when set, its body; `complete` false when the body must break
  // off with the connection.
  int status = 200;
  std::optional<std::string> body = "ok";
  bool complete = true;
  // When the answer must have come, counted from the request.
  milliseconds at_least{0};
  milliseconds within = kAtOnce;
  // A load instead of one request: this many keep-alive clients, each sending `each` requests
  // with a field of `field_bytes` bytes; `within` then bounds each request.
  int clients = 0;
  int each = 0;
  std::size_t field_bytes = 0;
  // A text that an ERROR line of the host must hold.
  std::string error_says{};
  // The host's resident size may grow by less than this at its peak.
  std::uint64_t memory_bound_kib = 16 * kMiB / kKiB;
};

// The head a crawling server workload sends, a byte a second: each read makes progress, but the
// whole head takes longer than the engine's 120 s limit, so only a limit per read lets it through.
constexpr milliseconds kDribbleInterval{1000};
std::string dribbled_head() {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
  head += std::string(130 - head.size() - 4, 'p');
  return head + "\r\n\r\n";
}
// Streamed through the host from a body that never ends before the client leaves.
constexpr std::uint64_t kStreamed = 200 * kMiB;
// Past the queue's 256 MiB of event text by far: 10000 events of 60 000 bytes of field value.
constexpr std::size_t kLargeField = 60000;
// The queue holds at most 256 MiB of event text; beside it the host keeps about 55 MiB more at
// its peak (a batch out for sending and its report, the requests in flight, the allocator's
// arenas). 400 MiB leaves room for a busier machine and stays far below the 572 MiB of event text
// that passes through, which a queue bounded only by its count keeps whole (8000 such events grew
// the host by 532 MiB).
constexpr std::uint64_t kLargeEventsBoundKiB = 400 * kMiB / kKiB;
// Each report held this long, longer than any request may take.
constexpr milliseconds kSlowReport{3000};
constexpr milliseconds kRequestBesideReports{2000};

std::vector<Row> faulty_peer_rows() {
  std::vector<Row> rows = {
      {.name = "ServerRefusesTheConnection",
       .fault = Fault::kServerRefuses,
       .status = 504,
       .body = "",
       .error_says = "Error occurred while attempting to connect to the server workload"},
      // The engine waits 120 s for a read that makes no progress; the line names the wait for
      // the answer, not the connect, which succeeded.
      {.name = "ServerAcceptsAndNeverAnswers",
       .fault = Fault::kServerSilent,
       .status = 504,
       .body = "",
       .at_least = milliseconds(118000),
       .within = milliseconds(135000),
       .error_says = "Error occurred while attempting to connect to the server workload error "
                     "waiting for the response head: operation timed out after 120 s without "
                     "progress"},
      {.name = "ServerSendsHalfAResponseAndCloses",
       .fault = Fault::kServerHalfResponse,
       .status = 200,
       .body = std::string(100, 'h'),
       .complete = false},
      {.name = "ServerSendsAnEndlessBody",
       .fault = Fault::kServerEndlessBody,
       .status = 200,
       .body = std::nullopt,
       .complete = false},
      {.name = "ServerSendsAMalformedStatusLine",
       .fault = Fault::kServerMalformedStatusLine,
       .status = 504,
       .body = "",
       .error_says = "Error occurred while attempting to connect to the server workload"},
      // Each read makes progress, so the head is taken however long it takes as a whole.
      {.name = "ServerDribblesItsResponseHead",
       .fault = Fault::kServerDribblesHead,
       .at_least = milliseconds(125000),
       .within = milliseconds(150000)},
      // Without a directive the request goes where it asked to go, once the control-plane call
      // has failed: at once when refused, after the channel's 20 s connect limit when the control
      // plane's side stays silent, after the call's 30 s deadline when the call is never answered.
      {.name = "ControlPlaneRefusesTheConnection",
       .fault = Fault::kControlPlaneRefuses,
       .error_says = "Connection refused"},
      {.name = "ControlPlaneAcceptsAndNeverAnswers",
       .fault = Fault::kControlPlaneSilent,
       .within = milliseconds(45000),
       .error_says = "connection timed out"},
      {.name = "ControlPlaneNeverAnswersThePolicyCall",
       .fault = Fault::kControlPlaneHoldsThePolicy,
       .at_least = milliseconds(29000),
       .within = milliseconds(45000),
       // The code, not the message: the server may end the call at the deadline it was sent
       // ("Deadline Exceeded") a moment before the channel's own timer does ("Deadline exceeded").
       .error_says = "status: DeadlineExceeded"},
      {.name = "ControlPlaneCertificateIsNotTrusted",
       .fault = Fault::kControlPlaneUntrusted,
       .error_says = "certificate verify failed"},
      {.name = "ControlPlaneRefusesEventReports",
       .fault = Fault::kReportsRefused,
       .within = kRequestBesideReports,
       .clients = 4,
       .each = 100},
      {.name = "ControlPlaneTakesSecondsPerEventReport",
       .fault = Fault::kReportsSlow,
       .within = kRequestBesideReports,
       .clients = 4,
       .each = 100},
      {.name = "LargeEventsWhileReportsAreRefused",
       .fault = Fault::kLargeEventsReportsRefused,
       .clients = 4,
       .each = 2500,
       .field_bytes = kLargeField,
       .memory_bound_kib = kLargeEventsBoundKiB},
      // Its load starts after 66 s of uptime, while the 120 s rows still run: it costs the table
      // no time, and only a host that runs as long shows whether its pause detection ticks.
      {.name = "ReportsPromptlyPastThePauseThreshold",
       .fault = Fault::kPastThePauseThreshold,
       .clients = 4,
       .each = 150},
  };
  return rows;
}

// The lines of the host's log that hold `text`.
std::size_t lines_holding(const std::string& log, std::string_view text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

// The sum of the counts of the log's lines "... boundary of B; N events dropped".
std::uint64_t dropped_in(const std::string& log) {
  constexpr std::string_view kDropped = " events dropped";
  std::uint64_t sum = 0;
  for (auto at = log.find(kDropped); at != std::string::npos; at = log.find(kDropped, at + 1)) {
    const auto digits = log.find_last_not_of("0123456789", at - 1) + 1;
    if (digits < at) sum += std::stoull(log.substr(digits, at - digits));
  }
  return sum;
}

// The first ERROR line of the host's log that holds `text`.
std::optional<std::string> error_line_holding(const std::string& log, std::string_view text) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" ERROR ") != std::string::npos && line.find(text) != std::string::npos) {
      return line;
    }
  }
  return std::nullopt;
}

// One row against a host of its own; a line of what was seen goes to `summary`.
void run_row(const Row& row, std::string& summary) {
  SCOPED_TRACE(row.name);
  const auto dir = temp_dir();
  const auto empty_roots = dir / "empty.pem";
  write_text(empty_roots, "");
  ScriptedServer healthy(answer_ok);
  const std::string healthy_authority = healthy.authority();

  // The faulty peer, and where the row's requests go.
  TestCa ca;
  const auto roots = dir / "ca.pem";
  write_text(roots, ca.certificate_pem());
  std::unique_ptr<ScriptedServer> server;
  std::unique_ptr<controlplane::FakeControlPlane> control_plane;
  auto reports = std::make_shared<DelayedAnswers>(kSlowReport);
  std::vector<std::string> arguments = {"--listen", "127.0.0.1:0"};
  std::vector<std::string> environment;
  std::string target = healthy_authority;
  const auto refuse_reports =
      [](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
    if (call.method != "ReportEvents") return std::nullopt;
    return controlplane::Answer::failure(grpc::StatusCode::UNAVAILABLE, "reports refused");
  };
  switch (row.fault) {
    case Fault::kServerRefuses:
      target = "127.0.0.1:" + std::to_string(refused_port());
      break;
    case Fault::kServerSilent:
      server = std::make_unique<ScriptedServer>(hold);
      break;
    case Fault::kServerHalfResponse:
      server = std::make_unique<ScriptedServer>(answer_then_close(
          "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'h')));
      break;
    case Fault::kServerEndlessBody:
      server = std::make_unique<ScriptedServer>(endless_body);
      break;
    case Fault::kServerMalformedStatusLine:
      server = std::make_unique<ScriptedServer>(
          answer_then_hold("HTTP/1.1 two hundred OK\r\nContent-Length: 2\r\n\r\nok"));
      break;
    case Fault::kServerDribblesHead:
      server =
          std::make_unique<ScriptedServer>(dribble_head(dribbled_head(), kDribbleInterval, "ok"));
      break;
    case Fault::kControlPlaneRefuses:
      arguments = control_plane_host_arguments(refused_port());
      break;
    case Fault::kControlPlaneSilent:
      server = std::make_unique<ScriptedServer>(hold);
      arguments = control_plane_host_arguments(server->port());
      break;
    case Fault::kControlPlaneHoldsThePolicy:
    case Fault::kControlPlaneUntrusted:
    case Fault::kReportsRefused:
    case Fault::kReportsSlow:
    case Fault::kLargeEventsReportsRefused:
    case Fault::kPastThePauseThreshold: {
      std::function<std::optional<controlplane::Answer>(const controlplane::RecordedCall&)>
          responder;
      if (row.fault == Fault::kControlPlaneHoldsThePolicy) {
        responder =
            [](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
          if (call.method != "GetPolicy") return std::nullopt;
          controlplane::Answer held;
          held.hold_open = true;
          return held;
        };
      } else if (row.fault == Fault::kReportsRefused ||
                 row.fault == Fault::kLargeEventsReportsRefused) {
        responder = refuse_reports;
      } else if (row.fault == Fault::kReportsSlow) {
        responder =
            [reports](
                const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
          if (call.method != "ReportEvents") return std::nullopt;
          return reports->later(kestro::EventResponse().SerializeAsString());
        };
      }
      // A CA of its own for the untrusted row: the host's roots do not include it.
      TestCa other_ca("Kestro Untrusted Test CA");
      control_plane =
          directive_control_plane(row.fault == Fault::kControlPlaneUntrusted ? other_ca : ca,
                                  directive_to("127.0.0.1", healthy.port(), false), responder);
      arguments = control_plane_host_arguments(*control_plane);
      break;
    }
  }
  if (server && !control_plane_fault(row.fault)) target = server->authority();
  arguments.insert(arguments.end(), {"--server-roots", empty_roots.string()});
  environment.push_back("SSL_CERT_FILE=" + roots.string());
  // Loads would fill the log with every request's lines.
  if (row.clients > 0) environment.push_back("KESTRO_LOG_LEVEL=info");

  const auto host_started = Clock::now();
  HostProcess host(arguments, dir, environment);
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  // What the host sets up once is in place before the row measures: a request it refuses itself,
  // and one it forwards where that does not meet the faulty control plane.
  EXPECT_EQ(ask(proxy_port, "GET /warm-up HTTP/1.1\r\nConnection: close\r\n\r\n", kAtOnce).status,
            400);
  if (!control_plane_fault(row.fault)) {
    EXPECT_EQ(ask(proxy_port, get_request(healthy_authority, "/warm-up"), kAtOnce).status, 200)
        << notable_log(host);
  }
  if (row.fault == Fault::kPastThePauseThreshold) {
    std::this_thread::sleep_until(host_started + seconds(66));
  }
  const auto rss_before = status_kib(host.pid(), "VmRSS");
  const auto descriptors_before = open_descriptors(host.pid());
  // From here on VmHWM is the peak of this row alone.
  std::ofstream(std::filesystem::path("/proc") / std::to_string(host.pid()) / "clear_refs") << "5";

  // Another client, served meanwhile: the faulty control plane delays its directive as well.
  Reply beside;
  std::thread other([&] {
    std::this_thread::sleep_for(milliseconds(300));
    beside = ask(proxy_port, get_request(healthy_authority, "/beside"), row.within + kSlack);
  });

  std::ostringstream seen;
  const auto started = Clock::now();
  std::uint64_t streaming_peak_kib = 0;
  if (row.clients == 0) {
    Client client(proxy_port);
    client.send_all(get_request(target, "/faulty"));
    const bool streams = row.fault == Fault::kServerEndlessBody;
    const Reply reply =
        client.read_reply(started + row.within + kSlack, streams ? kStreamed : UINT64_MAX);
    EXPECT_EQ(reply.status, row.status) << notable_log(host);
    if (row.body) {
      EXPECT_EQ(reply.body, *row.body);
    }
    EXPECT_EQ(reply.complete, row.complete);
    EXPECT_GE(reply.after, row.at_least);
    EXPECT_LE(reply.after, row.within);
    seen << reply.status << " with " << reply.body_bytes << " body bytes"
         << (reply.complete ? "" : " (broken off)") << " after " << reply.after.count() << " ms";
    if (streams) {
      // The body flows through without piling up; the client's leaving ends the server's side.
      EXPECT_GE(reply.body_bytes, kStreamed);
      streaming_peak_kib = status_kib(host.pid(), "VmHWM");
      client.close_now();
      EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }, kSettleBound))
          << "the server workload's connection outlives the client's";
    } else if (!row.complete) {
      EXPECT_TRUE(reply.closed) << "the host kept a broken answer's connection";
    }
  } else {
    const std::string field =
        row.field_bytes > 0 ? "X-Bulk: " + std::string(row.field_bytes, 'e') + "\r\n" : "";
    const Load load =
        run_load(proxy_port, row.clients, row.each,
                 get_request(healthy_authority, "/load", field, false), row.within + kSlack);
    const auto total = static_cast<std::uint64_t>(row.clients) * row.each;
    EXPECT_EQ(load.answered, total) << notable_log(host);
    EXPECT_LE(load.slowest, row.within);
    seen << load.answered << " of " << total << " answered in " << load.took.count()
         << " ms, slowest " << load.slowest.count() << " ms";
    if (row.fault == Fault::kPastThePauseThreshold) {
      // Batches go out back to back while events remain; a partial batch may wait for the idle
      // wait. A dispatch task that believes in a pause takes 2 s a batch: 48 s for these.
      const auto events = 2 * total;
      const bool arrived = eventually(
          [&] { return reported_events(*control_plane).size() + 49 >= events; }, seconds(20));
      EXPECT_TRUE(arrived) << reported_events(*control_plane).size() << " of " << events
                           << " events reported 20 s after the load";
    }
    if (row.fault == Fault::kLargeEventsReportsRefused) {
      // Dropped events are logged at most about once a second, with their count.
      const auto log = host.standard_error();
      const auto boundary_lines = lines_holding(log, "Reached event queue memory boundary");
      const auto allowed = static_cast<std::size_t>(ms_since(started) / 1000 + 2);
      EXPECT_GE(boundary_lines, 1u) << "the queue never reached its bound";
      EXPECT_LE(boundary_lines, allowed);
      const auto dropped = dropped_in(log);
      EXPECT_GT(dropped, 0u) << "the boundary lines give no count of dropped events";
      seen << ", " << boundary_lines << " boundary lines telling of " << dropped
           << " dropped events";
    }
  }
  other.join();
  EXPECT_EQ(beside.status, 200) << "another client: " << notable_log(host);
  EXPECT_EQ(beside.body, "ok");
  EXPECT_LE(beside.after, control_plane_fault(row.fault) ? row.within : kAtOnce);

  if (!row.error_says.empty()) {
    std::optional<std::string> line;
    EXPECT_TRUE(eventually(
        [&] {
          return (line = error_line_holding(host.standard_error(), row.error_says)).has_value();
        },
        kSettleBound))
        << "no ERROR line with \"" << row.error_says << "\"\n"
        << notable_log(host);
    if (line) seen << "; logged \"" << line->substr(line->find(" ERROR ") + 1, 240) << "\"";
  }
  EXPECT_EQ(host.standard_error().find(kHostAccessToken), std::string::npos)
      << "the access token is in the log";

  // The host gives its descriptors back once the faulty exchange is over.
  const bool descriptors_back = eventually(
      [&] { return host.has_ended() || open_descriptors(host.pid()) <= descriptors_before + 2; },
      kSettleBound);
  ASSERT_FALSE(host.has_ended()) << "the host ended with status " << host.wait() << "\n"
                                 << notable_log(host);
  const auto descriptors_after = open_descriptors(host.pid());
  EXPECT_TRUE(descriptors_back) << descriptors_before << " -> " << descriptors_after;

  // Memory, at its peak during the row.
  const auto peak = std::max(status_kib(host.pid(), "VmHWM"), streaming_peak_kib);
  const auto growth = peak > rss_before ? peak - rss_before : 0;
#if !KESTRO_SANITIZED_BUILD
  EXPECT_LT(growth, row.memory_bound_kib);
#endif
  seen << "; another client " << beside.status << " after " << beside.after.count() << " ms; VmRSS "
       << rss_before << " KiB, peak growth " << growth << " KiB (bound " << row.memory_bound_kib
       << "); descriptors " << descriptors_before << " -> " << descriptors_after;
  summary = row.name + ": " + seen.str();
  std::filesystem::remove_all(dir);
}

TEST(FaultyPeerTest, EveryRowAnswersWithinItsLimitAndTheHostRecovers) {
  const auto rows = faulty_peer_rows();
  std::vector<std::string> summaries(rows.size());
  std::vector<long> took(rows.size());
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto row_start = Clock::now();
      run_row(rows[i], summaries[i]);
      took[i] = ms_since(row_start);
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::cout << "[faulty] "
              << (summaries[i].empty() ? rows[i].name + ": (stopped early)" : summaries[i]) << " ["
              << took[i] << " ms]\n";
  }
  std::cout << "[faulty] the table took " << ms_since(start) << " ms\n";
}

// ---- A stop in the middle of a load ----

TEST(FaultyPeerStopTest, SigtermUnderLoadSendsEveryEventOfEveryAnsweredRequest) {
  const auto dir = temp_dir();
  TestCa ca;
  const auto roots = dir / "ca.pem";
  write_text(roots, ca.certificate_pem());
  ScriptedServer healthy(answer_ok);
  const std::string authority = healthy.authority();
  // Each report takes 1.5 s, so the dispatch task is in the middle of one when the signal comes.
  DelayedAnswers reports(milliseconds(1500));
  auto control_plane = directive_control_plane(
      ca, directive_to("127.0.0.1", healthy.port(), false),
      [&reports](const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
        if (call.method != "ReportEvents") return std::nullopt;
        return reports.later(kestro::EventResponse().SerializeAsString());
      });
  auto arguments = control_plane_host_arguments(*control_plane);
  arguments.insert(arguments.end(), {"--server-roots", roots.string()});
  HostProcess host(arguments, dir, {"SSL_CERT_FILE=" + roots.string(), "KESTRO_LOG_LEVEL=info"});
  const auto proxy_port = host.next_listening_port();
  ASSERT_NE(proxy_port, 0) << host.standard_error();

  // Clients send until the host closes their connections; each keeps the paths it had answered.
  constexpr int kClients = 3;
  const auto load_bound = Clock::now() + seconds(120);
  std::vector<std::vector<std::string>> answered(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(proxy_port);
      for (int i = 0; Clock::now() < load_bound; ++i) {
        const std::string path = "/load/" + std::to_string(c) + "/" + std::to_string(i);
        if (!client.send_all(get_request(authority, path, "", false))) return;
        const Reply reply = client.read_reply(Clock::now() + kSlack);
        if (reply.status != 200 || !reply.complete) return;
        answered[c].push_back(path);
        std::this_thread::sleep_for(milliseconds(50));
      }
    });
  }
  // The signal comes while a report is out, with more events queued behind it.
  EXPECT_TRUE(eventually([&] { return control_plane->calls("ReportEvents").size() >= 2; },
                         milliseconds(30000)))
      << notable_log(host);
  host.signal(SIGTERM);
  const bool ended = eventually([&] { return host.has_ended(); }, milliseconds(90000));
  if (!ended) host.signal(SIGKILL);
  for (auto& client : clients) client.join();
  EXPECT_TRUE(ended) << "the host did not end after the stop signal";
  EXPECT_EQ(host.wait(), 0) << notable_log(host);
  // Nothing was given up, and the last line says so.
  EXPECT_NE(host.standard_error().find(" could not be sent; exiting"), std::string::npos)
      << notable_log(host);
  EXPECT_NE(host.standard_error().find(", 0 could not be sent; exiting"), std::string::npos)
      << notable_log(host);

  std::set<std::string> reported_uris;
  std::size_t responses = 0;
  for (const auto& event : reported_events(*control_plane)) {
    const auto type = event["meta"].value("eventType", "");
    if (type == "http.request") {
      reported_uris.insert(event["application"]["http"].value("uri", ""));
    } else if (type == "http.response") {
      ++responses;
    }
  }
  std::size_t total = 0;
  std::size_t missing = 0;
  for (const auto& paths : answered) {
    for (const auto& path : paths) {
      ++total;
      if (!reported_uris.contains("http://" + authority + path)) ++missing;
    }
  }
  std::cout << "[stop] " << total << " requests answered, " << reported_uris.size()
            << " request and " << responses << " response events reported\n";
  EXPECT_GT(total, 0u);
  EXPECT_EQ(missing, 0u) << "answered requests without their request event";
  EXPECT_GE(responses, total) << "answered requests without their response event";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::testing::proxy_host
