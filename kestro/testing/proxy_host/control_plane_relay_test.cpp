// The real kestro_proxy_host against a control plane that fails or is far away, through a TCP
// relay (net/tcp_relay.hpp) between the two: the relay freezes the open connection (no bytes, no
// end: a path that died silently), refuses new connections, or delays each direction; the control
// plane itself answers UNAVAILABLE for a while. The control plane is the bench's (every request
// let through to where it asked to go, its Authorization replaced with a bearer credential) over
// TLS, and it keeps the ID of every event it receives; the server workload keeps every request
// with the Authorization it carried.
//
// Each row states:
// - when credentialed traffic resumes after the fault, and that the host opened a new connection
//   where the old one is dead;
// - what reached the server workload meanwhile: fail-open requests without the credential,
//   answered within their bound;
// - the events by ID: every event of every answered request once the host stopped (the queue's
//   bound is never near), none twice;
// - the ERROR lines of the outage, and the stop at SIGTERM: its duration, its exit line (the
//   counts sent and abandoned) and its exit status.
//
// Every row runs at once against a host of its own, so the table takes about as long as its
// slowest row: the freeze, which waits for the channel to find the connection dead (its PING
// unanswered, or a call's 30 s deadline at worst). KESTRO_RELAY_ROWS=Name,Name runs only those
// rows.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestro.pb.h"
#include "kestro/controlplane/errors.hpp"
#include "kestro/testing/controlplane/fake_control_plane.hpp"
#include "kestro/testing/net/tcp_relay.hpp"
#include "kestro/testing/net/test_ca.hpp"
#include "kestro/testing/proxy_host/bench_control_plane.hpp"
#include "kestro/testing/proxy_host/host_process.hpp"
#include "kestro/testing/proxy_host/host_test_support.hpp"

namespace kestro::testing::proxy_host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- Bounds ----

// The engine's deadline of a control-plane call (no host option shortens it).
constexpr milliseconds kCallDeadline = ::kestro::controlplane::kUnaryCallDeadline;
// What the channel may take, beyond a call's deadline, to find that a connection no longer
// answers its PING and to dial anew: its ping timeout. An assumption of this test (10 s, the
// channel's default in the liveness fix under way); no host option sets it.
constexpr milliseconds kPingTimeoutBudget{10000};
// The stop's grace period, the host's default: for the rows whose control plane is back before
// the stop, which ends long before it.
constexpr milliseconds kGracePeriod{30000};
// The grace period given with --stop-grace for the stop while the control plane is frozen:
// shorter than the channel takes to find the frozen connection dead (kPingTimeoutBudget and more),
// so that the grace period is what ends the stop, not a failed send.
constexpr int kFrozenStopGraceSeconds = 5;
// What the exit may take beyond the grace period (the process's own end, a busy machine).
constexpr milliseconds kExitMargin{2000};
// An answer that waits for nothing of the engine's: refused connections, UNAVAILABLE answers, a
// cached directive. Generous, for a machine busy with every row.
constexpr milliseconds kPrompt{5000};
// Only bounds on how long a broken host may keep a row waiting; no outcome depends on them.
constexpr milliseconds kSlack{10000};
// How long the backlog of an RTT row's burst may take to reach the control plane, all of it but
// a partial batch (which waits for the dispatch task's idle wait or the stop).
constexpr milliseconds kDrainBound{20000};
// The ERROR lines that each second of an outage of the control plane may bring, however many
// requests meet it: a line a second for each kind of failure, with the count of those it stands
// for.
constexpr std::size_t kErrorLinesPerOutageSecond = 3;

// The Authorization the directive injects, and the credential in it that the control plane hands
// out.
constexpr std::string_view kInjected = "Bearer relay-row-credential";
constexpr std::string_view kCredential = kInjected.substr(7);

long ms_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

// ---- The server workload ----

// A loopback HTTP/1.1 server that answers "ok" to every request, on keep-alive connections, and
// keeps each request's path and Authorization.
class RecordingWorkload {
 public:
  struct Request {
    std::string path;
    std::optional<std::string> authorization;
    Clock::time_point at;
  };

  RecordingWorkload() : listen_fd_(listen_loopback(port_)) {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RecordingWorkload() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& thread : threads_) thread.join();
    close(listen_fd_);
  }
  RecordingWorkload(const RecordingWorkload&) = delete;
  RecordingWorkload& operator=(const RecordingWorkload&) = delete;

  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The request for `path`, as it arrived first.
  std::optional<Request> request(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& request : requests_) {
      if (request.path == path) return request;
    }
    return std::nullopt;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = accept_connection(listen_fd_, stopping_);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, fd] {
        serve(fd);
        close(fd);
      });
    }
  }

  void serve(int fd) {
    std::string data;
    char buffer[16 * 1024];
    while (!stopping_) {
      const auto end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        record(data.substr(0, end + 2));
        data.erase(0, end + 4);
        constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (send(fd, kOk.data(), kOk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kOk.size())) {
          return;
        }
        continue;
      }
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void record(const std::string& head) {
    Request request;
    request.at = Clock::now();
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    if (first_space != std::string::npos && second_space != std::string::npos) {
      request.path = head.substr(first_space + 1, second_space - first_space - 1);
    }
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (const auto at = lower.find("\r\nauthorization:"); at != std::string::npos) {
      const auto value_at = head.find_first_not_of(" \t", at + 16);
      request.authorization = head.substr(value_at, head.find("\r\n", value_at) - value_at);
    }
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }

  std::uint16_t port_ = 0;
  int listen_fd_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// ---- The control plane ----

// The bench control plane's answers over TLS, each event ID it receives counted; on command it
// answers every call UNAVAILABLE.
class CountingControlPlane {
 public:
  struct Event {
    std::string type;  // "http.request"
    std::string uri;   // a request event's
    std::string connection;
  };

  explicit CountingControlPlane(const TestCa& ca) {
    const auto issued = ca.issue_server();
    controlplane::FakeControlPlane::Options options;
    options.tls = controlplane::ServerTls{issued.chain_pem, issued.private_key_pem};
    options.record_calls = false;
    options.responder =
        [state = state_](
            const controlplane::RecordedCall& call) -> std::optional<controlplane::Answer> {
      if (state->unavailable) {
        ++state->refused_calls;
        if (call.method == "ReportEvents") ++state->refused_reports;
        return controlplane::Answer::failure(grpc::StatusCode::UNAVAILABLE,
                                             "the control plane is unavailable");
      }
      auto answer = bench_answer(call, kCredential);
      if (call.method == "ReportEvents" && answer && answer->status.ok()) state->tally(call);
      return answer;
    };
    fake_ = std::make_unique<controlplane::FakeControlPlane>(std::move(options));
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(fake_->port()); }
  void set_unavailable(bool unavailable) { state_->unavailable = unavailable; }
  bool wait_until_idle(milliseconds bound) const { return fake_->wait_until_idle(bound); }

  // Every event received, by ID: the last one with the ID, and how often the ID came.
  struct Received {
    std::map<std::string, Event> events;
    std::map<std::string, std::size_t> times;
    std::uint64_t reports = 0;
  };
  Received received() const {
    std::lock_guard lock(state_->mutex);
    return Received{state_->events, state_->times, state_->reports};
  }
  std::size_t event_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->events.size();
  }
  std::uint64_t refused_calls() const { return state_->refused_calls; }
  std::uint64_t refused_reports() const { return state_->refused_reports; }

 private:
  struct State {
    std::atomic<bool> unavailable{false};
    std::atomic<std::uint64_t> refused_calls{0};
    std::atomic<std::uint64_t> refused_reports{0};
    std::mutex mutex;
    std::map<std::string, Event> events;
    std::map<std::string, std::size_t> times;
    std::uint64_t reports = 0;

    void tally(const controlplane::RecordedCall& call) {
      kestro::EventRequests request;
      if (!request.ParseFromString(call.request)) {
        ADD_FAILURE() << "a report that does not parse";
        return;
      }
      const auto report = nlohmann::json::parse(request.events(), nullptr, false);
      if (!report.is_object() || !report.contains("events") || !report["events"].is_array()) {
        ADD_FAILURE() << "a report without events: " << request.events().substr(0, 200);
        return;
      }
      std::lock_guard lock(mutex);
      ++reports;
      for (const auto& event : report["events"]) {
        const auto& meta = event.value("meta", nlohmann::json::object());
        const std::string id = meta.value("eventId", "");
        Event seen{meta.value("eventType", ""), "", meta.value("connectionId", "")};
        if (event.contains("application") && event["application"].contains("http")) {
          seen.uri = event["application"]["http"].value("uri", "");
        }
        ++times[id];
        events[id] = std::move(seen);
      }
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<controlplane::FakeControlPlane> fake_;
};

// ---- The client ----

struct Reply {
  int status = 0;  // 0 when no whole answer came
  std::string body;
  Clock::time_point sent{};
  Clock::time_point answered{};
  long after_ms() const { return status == 0 ? -1 : ms_between(sent, answered); }
};

// A client connection to the host.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(connect_loopback(port)) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads its answer (a Content-Length body) until `until`.
  Reply exchange(std::string_view request, Clock::time_point until) {
    Reply reply;
    reply.sent = Clock::now();
    while (fd_ >= 0 && !request.empty()) {
      const ssize_t n = send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return reply;
      request.remove_prefix(static_cast<std::size_t>(n));
    }
    for (;;) {
      const auto end = data_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = data_.substr(0, end + 2);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::size_t length = 0;
        if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 17));
        }
        if (data_.size() >= end + 4 + length) {
          reply.status = head.starts_with("http/1.") && head.size() > 12
                             ? std::atoi(head.substr(9, 3).c_str())
                             : -1;
          reply.body = data_.substr(end + 4, length);
          reply.answered = Clock::now();
          data_.erase(0, end + 4 + length);
          return reply;
        }
      }
      const auto left = ms_between(Clock::now(), until);
      if (fd_ < 0 || left <= 0) return reply;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(std::min<long>(left, 100))) <= 0) continue;
      char buffer[16 * 1024];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return reply;
      data_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string data_;
};

std::string get_request(const std::string& authority, const std::string& path, bool close) {
  return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// ---- The host's log ----

// A log line without its time stamp: "ERROR target message".
std::string message_of(const std::string& line) {
  const auto space = line.find(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

// The lines of `log` from byte `from` on that are ERROR lines.
std::vector<std::string> error_lines(const std::string& log, std::size_t from = 0) {
  std::vector<std::string> lines;
  std::istringstream in(log.substr(std::min(from, log.size())));
  for (std::string line; std::getline(in, line);) {
    if (line.find(" ERROR ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Whether an ERROR line says how many like it it stands for: "(37 more)", "repeated 12 times",
// "suppressed: 40", "12 similar errors", ...
bool carries_a_count(const std::string& line) {
  static const std::regex kCount(
      R"((\b\d+\s+(more|similar|times|repeated|suppressed|identical|further|other|occurrences|failures|failed|errors|requests|calls)\b)|(\b(repeated|suppressed|occurred|count|total)\b[^0-9]{0,12}\d+))",
      std::regex::icase);
  const auto text = line.substr(std::min(line.find(" ERROR "), line.size()));
  return std::regex_search(text, kCount);
}

// The largest backlog the dispatch task told of: "Sending N events with M remaining."
std::uint64_t largest_backlog(const std::string& log) {
  static const std::regex kSending(R"(Sending (\d+) events with (\d+) remaining)");
  std::uint64_t largest = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), kSending), end; it != end; ++it) {
    largest = std::max<std::uint64_t>(largest, std::stoull((*it)[1]) + std::stoull((*it)[2]));
  }
  return largest;
}

// The stop's last line: the count of events sent and the count abandoned.
struct ExitLine {
  std::string text;
  std::optional<std::uint64_t> sent;
  std::optional<std::uint64_t> abandoned;
};

ExitLine exit_line(const std::string& log) {
  ExitLine found;
  const auto signal_at = log.find("received; no longer accepting connections");
  if (signal_at == std::string::npos) return found;
  static const std::regex kSent(R"((\d+)\s+(queued\s+)?events?\s+(were\s+)?sent|sent\D{0,3}(\d+))",
                                std::regex::icase);
  static const std::regex kAbandoned(
      R"((\d+)\s+(queued\s+)?(events?\s+)?(were\s+)?(could not be sent|abandoned|not sent|unsent)|abandoned\D{0,3}(\d+))",
      std::regex::icase);
  std::istringstream in(log.substr(signal_at));
  for (std::string line; std::getline(in, line);) {
    std::smatch sent;
    if (!std::regex_search(line, sent, kSent)) continue;
    found = ExitLine{line, std::nullopt, std::nullopt};
    found.sent = std::stoull(sent[1].matched ? sent[1].str() : sent[4].str());
    std::smatch abandoned;
    if (std::regex_search(line, abandoned, kAbandoned)) {
      found.abandoned = std::stoull(abandoned[1].matched ? abandoned[1].str() : abandoned[6].str());
    }
  }
  return found;
}

// ---- A row's surroundings ----

// The workload, the control plane, the relay between it and the host, and the host.
struct Stage {
  std::filesystem::path dir = temp_dir();
  TestCa ca;
  RecordingWorkload workload;
  CountingControlPlane control_plane{ca};
  TcpRelay relay{control_plane.port()};
  std::unique_ptr<HostProcess> host;
  std::uint16_t proxy_port = 0;
  // Every request sent, by path, with its answer.
  std::mutex mutex;
  std::map<std::string, Reply> replies;

  // Starts the host with every directive fetched anew (the traffic then depends on the control
  // plane) or cached (it does not, once warm).
  void start_host(bool cache_directives, const std::vector<std::string>& more_arguments = {}) {
    const auto roots = dir / "ca.pem";
    write_text(roots, ca.certificate_pem());
    const auto empty_roots = dir / "empty.pem";
    write_text(empty_roots, "");
    std::vector<std::string> environment = {"SSL_CERT_FILE=" + roots.string(),
                                            "KESTRO_LOG_LEVEL=info"};
    if (!cache_directives) environment.push_back("KESTRO_DISABLE_DIRECTIVE_CACHE=true");
    std::vector<std::string> arguments = {
        "--listen",        "127.0.0.1:0",
        "--control-plane", "https://127.0.0.1:" + std::to_string(relay.port()),
        "--access-token",  std::string(kBenchAccessToken),
        "--server-roots",  empty_roots.string()};
    arguments.insert(arguments.end(), more_arguments.begin(), more_arguments.end());
    host = std::make_unique<HostProcess>(arguments, dir, environment);
    proxy_port = host->next_listening_port();
  }

  // One request on a connection of its own; its answer is kept.
  Reply ask(const std::string& path, milliseconds bound) {
    Client client(proxy_port);
    const Reply reply =
        client.exchange(get_request(workload.authority(), path, true), Clock::now() + bound);
    std::lock_guard lock(mutex);
    replies[path] = reply;
    return reply;
  }

  // `clients` keep-alive connections at once, each sending `each` requests one after the other
  // ("<prefix>/<client>/<n>"); the count answered 200.
  std::size_t burst(const std::string& prefix, int clients, int each, milliseconds bound) {
    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        Client client(proxy_port);
        for (int i = 0; i < each; ++i) {
          const std::string path = prefix + "/" + std::to_string(c) + "/" + std::to_string(i);
          const Reply reply =
              client.exchange(get_request(workload.authority(), path, false), Clock::now() + bound);
          {
            std::lock_guard lock(mutex);
            replies[path] = reply;
          }
          if (reply.status != 200) return;
          ++answered;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return answered;
  }

  // The paths of the requests answered 200 so far.
  std::vector<std::string> answered_paths() {
    std::lock_guard lock(mutex);
    std::vector<std::string> paths;
    for (const auto& [path, reply] : replies) {
      if (reply.status == 200) paths.push_back(path);
    }
    return paths;
  }

  // Whether the request for `path` reached the workload with the credential injected.
  bool credentialed(const std::string& path) const {
    const auto request = workload.request(path);
    return request && request->authorization == kInjected;
  }

  // What the stop at SIGTERM came to.
  struct Stop {
    bool ended = false;
    long took_ms = 0;
    int status = -1;
    ExitLine line;
  };
  Stop stop(milliseconds bound) {
    Stop stop;
    const auto at = Clock::now();
    host->signal(SIGTERM);
    stop.ended = eventually([&] { return host->has_ended(); }, bound);
    stop.took_ms = ms_since(at);
    if (!stop.ended) host->signal(SIGKILL);
    stop.status = host->wait();
    stop.line = exit_line(host->standard_error());
    return stop;
  }

  ~Stage() { std::filesystem::remove_all(dir); }
};

// The events of the answered requests: each request's request event, by the URI it asked for,
// and as many response events on its connection as request events, every event ID once. Adds
// what it found to `seen`.
void expect_every_event_once(Stage& stage, std::ostringstream& seen) {
  const auto received = stage.control_plane.received();
  std::set<std::string> requested_uris;
  std::map<std::string, std::pair<std::size_t, std::size_t>> per_connection;  // requests, responses
  for (const auto& [id, event] : received.events) {
    if (event.type == "http.request") {
      requested_uris.insert(event.uri);
      ++per_connection[event.connection].first;
    } else if (event.type == "http.response") {
      ++per_connection[event.connection].second;
    }
  }
  std::size_t missing = 0;
  std::string first_missing;
  const auto paths = stage.answered_paths();
  for (const auto& path : paths) {
    if (!requested_uris.contains("http://" + stage.workload.authority() + path)) {
      if (missing++ == 0) first_missing = path;
    }
  }
  std::size_t missing_responses = 0;
  for (const auto& [connection, counts] : per_connection) {
    if (counts.second < counts.first) missing_responses += counts.first - counts.second;
  }
  std::size_t duplicated = 0;
  for (const auto& [id, times] : received.times) {
    if (times > 1) ++duplicated;
  }
  EXPECT_EQ(missing, 0u) << "answered requests without their request event, the first "
                         << first_missing;
  EXPECT_EQ(missing_responses, 0u) << "request events without their response event";
  EXPECT_EQ(duplicated, 0u) << "event IDs received more than once";
  seen << "; " << received.events.size() << " events in " << received.reports << " reports for "
       << paths.size() << " answered requests: " << missing << " request events and "
       << missing_responses << " response events missing, " << duplicated << " IDs duplicated";
}

// A stop after the row, with the control plane reachable again: prompt, every event sent, none
// abandoned, status 0.
void expect_clean_stop(Stage& stage, std::ostringstream& seen) {
  const auto stop = stage.stop(kGracePeriod + kSlack);
  EXPECT_TRUE(stop.ended) << "the host did not end within " << (kGracePeriod + kSlack).count()
                          << " ms of SIGTERM\n"
                          << notable_log(*stage.host);
  EXPECT_LE(stop.took_ms, kGracePeriod.count());
  EXPECT_EQ(stop.status, 0) << notable_log(*stage.host);
  EXPECT_TRUE(stop.line.sent.has_value()) << "no exit line with the count sent\n"
                                          << notable_log(*stage.host);
  EXPECT_EQ(stop.line.abandoned.value_or(0), 0u) << stop.line.text;
  seen << "; stopped in " << stop.took_ms << " ms with status " << stop.status << ": \""
       << message_of(stop.line.text) << "\"";
  expect_every_event_once(stage, seen);
}

// ---- The rows ----

// Requests one after another, each on a connection of its own and `pause` after the last one's
// answer, from `threads` clients at once, for `span`; the paths sent.
std::vector<std::string> requests_for(Stage& stage, const std::string& prefix, int threads,
                                      milliseconds span, milliseconds pause, milliseconds bound) {
  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<std::thread> clients;
  const auto until = Clock::now() + span;
  for (int c = 0; c < threads; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; Clock::now() < until; ++i) {
        const std::string path = prefix + "/" + std::to_string(c) + "/" + std::to_string(i);
        {
          std::lock_guard lock(mutex);
          paths.push_back(path);
        }
        stage.ask(path, bound);
        std::this_thread::sleep_for(pause);
      }
    });
  }
  for (auto& client : clients) client.join();
  return paths;
}

// The host's one control-plane connection dies silently. Each call on it waits for its deadline
// (or for the channel's PING to go unanswered), and then the channel dials anew.
void freeze_the_open_connection(std::string& summary) {
  SCOPED_TRACE("FreezeTheOpenConnection");
  std::ostringstream seen;
  Stage stage;
  stage.start_host(false);
  ASSERT_NE(stage.proxy_port, 0) << stage.host->standard_error();
  ASSERT_EQ(stage.ask("/warm-up", kPrompt).status, 200) << notable_log(*stage.host);
  ASSERT_TRUE(stage.credentialed("/warm-up")) << "the warm-up went without the credential";
  // No call is out when the connection dies, so no report can reach the control plane without
  // its answer reaching the host: an event received twice is the host's doing.
  stage.control_plane.wait_until_idle(kPrompt);
  const auto frozen_at = Clock::now();
  stage.relay.freeze_open();

  // A request every 500 ms, each on a connection and a thread of its own (each may wait for a
  // call's deadline), until one goes out with the credential, and two seconds more.
  const auto resume_bound = kCallDeadline + kPingTimeoutBudget;
  const auto give_up = frozen_at + resume_bound + milliseconds(2000);
  std::vector<std::thread> clients;
  std::vector<std::string> paths;
  std::optional<Clock::time_point> resumed;
  std::optional<std::string> resumed_by;
  for (int n = 0; Clock::now() < give_up; ++n) {
    const std::string path = "/freeze/" + std::to_string(n);
    paths.push_back(path);
    // Each waits for one call's deadline at most, and not past the row's end.
    clients.emplace_back([&stage, path, give_up] {
      const auto left = std::chrono::duration_cast<milliseconds>(give_up + kPrompt - Clock::now());
      stage.ask(path, std::min<milliseconds>(kCallDeadline + kPrompt, left));
    });
    std::this_thread::sleep_for(milliseconds(500));
    if (!resumed) {
      for (const auto& request : stage.workload.requests()) {
        if (request.path.starts_with("/freeze/") && request.authorization == kInjected &&
            (!resumed || request.at < *resumed)) {
          resumed = request.at;
          resumed_by = request.path;
        }
      }
    } else if (Clock::now() > *resumed + milliseconds(2000)) {
      break;
    }
  }
  // The requests still out after the row gave up are not judged.
  for (auto& client : clients) client.join();

  const auto stats = stage.relay.stats();
  EXPECT_TRUE(resumed.has_value())
      << "no request went out with the credential within " << (resume_bound.count() + 2000)
      << " ms of the freeze (the call deadline " << kCallDeadline.count()
      << " ms + the PING budget " << kPingTimeoutBudget.count() << " ms)\n"
      << notable_log(*stage.host);
  if (resumed) {
    EXPECT_LE(ms_between(frozen_at, *resumed), resume_bound.count());
    seen << "credentialed traffic resumed " << ms_between(frozen_at, *resumed)
         << " ms after the freeze (" << *resumed_by << ")";
  } else {
    seen << "credentialed traffic had not resumed " << ms_since(frozen_at)
         << " ms after the freeze";
  }
  EXPECT_GE(stats.carried, 2u) << "the host opened no new control-plane connection";
  seen << "; " << stats.accepted << " control-plane connections (" << stats.frozen << " frozen)";

  // Every request was answered: through the workload, with the credential or without it (fail
  // open, after at most one call's deadline).
  // Once it resumed, it stays: a request sent a second later goes out with the credential.
  std::size_t open = 0;
  std::size_t credentialed = 0;
  std::size_t unjudged = 0;
  long slowest = 0;
  for (const auto& path : paths) {
    Reply reply;
    {
      std::lock_guard lock(stage.mutex);
      reply = stage.replies[path];
    }
    if (reply.status == 0 && reply.sent + kCallDeadline > give_up) {
      ++unjudged;
      continue;
    }
    EXPECT_EQ(reply.status, 200) << path << " " << notable_log(*stage.host);
    EXPECT_LE(reply.after_ms(), (kCallDeadline + kPrompt).count()) << path;
    if (resumed && reply.sent > *resumed + milliseconds(1000)) {
      EXPECT_TRUE(stage.credentialed(path))
          << path << " went without the credential after " << *resumed_by << " went with it";
    }
    slowest = std::max(slowest, reply.after_ms());
    if (stage.credentialed(path)) {
      ++credentialed;
    } else if (reply.status == 200) {
      ++open;
    }
  }
  seen << "; " << paths.size() << " requests: " << credentialed << " credentialed, " << open
       << " failed open, " << unjudged << " cut off by the row; slowest answer " << slowest
       << " ms";
  const auto errors = error_lines(stage.host->standard_error());
  seen << "; " << errors.size() << " ERROR lines";
  expect_clean_stop(stage, seen);
  summary = "FreezeTheOpenConnection: " + seen.str();
}

// The control plane goes away for `outage`: each new connection to it is closed at once (or it
// answers UNAVAILABLE); requests fail open at once, events wait in the queue; then it comes back.
void outage(bool refuse_connections, std::string& summary) {
  const std::string name =
      refuse_connections ? "RefuseNewConnections" : "ControlPlaneAnswersUnavailable";
  const std::string prefix = refuse_connections ? "/refused" : "/unavailable";
  SCOPED_TRACE(name);
  std::ostringstream seen;
  Stage stage;
  stage.start_host(false);
  ASSERT_NE(stage.proxy_port, 0) << stage.host->standard_error();
  ASSERT_EQ(stage.ask("/warm-up", kPrompt).status, 200) << notable_log(*stage.host);
  ASSERT_TRUE(stage.credentialed("/warm-up")) << "the warm-up went without the credential";
  stage.control_plane.wait_until_idle(kPrompt);

  const auto log_before = stage.host->standard_error().size();
  if (refuse_connections) {
    stage.relay.refuse_new();
    stage.relay.close_open();
  } else {
    stage.control_plane.set_unavailable(true);
  }
  // Long enough for a rate limit to show, with far more requests than lines it allows.
  constexpr milliseconds kOutage{8000};
  const auto during =
      requests_for(stage, prefix + "/during", 2, kOutage, milliseconds(50), kPrompt + kSlack);
  std::size_t open = 0;
  long slowest = 0;
  for (const auto& path : during) {
    Reply reply;
    {
      std::lock_guard lock(stage.mutex);
      reply = stage.replies[path];
    }
    EXPECT_EQ(reply.status, 200) << path << " " << notable_log(*stage.host);
    EXPECT_LE(reply.after_ms(), kPrompt.count()) << path;
    EXPECT_FALSE(stage.credentialed(path)) << path << " went with a credential meanwhile";
    slowest = std::max(slowest, reply.after_ms());
    if (reply.status == 200 && !stage.credentialed(path)) ++open;
  }
  seen << during.size() << " requests in the " << kOutage.count() << " ms outage, " << open
       << " failed open, slowest " << slowest << " ms";

  // Nothing of the outage's events could reach the control plane: those that arrive later were
  // kept for it.
  const auto events_in_outage = stage.control_plane.event_count();
  EXPECT_LE(events_in_outage, 2u) << "events arrived while the control plane was away";
  seen << "; " << events_in_outage << " events had arrived when it came back";

  // Back: the next requests go out with the credential.
  if (refuse_connections) {
    stage.relay.resume();
  } else {
    stage.control_plane.set_unavailable(false);
  }
  const auto back_at = Clock::now();
  std::optional<long> resumed_ms;
  for (int n = 0; !resumed_ms && Clock::now() < back_at + kPrompt + kSlack; ++n) {
    const std::string path = prefix + "/after/" + std::to_string(n);
    const auto reply = stage.ask(path, kPrompt + kSlack);
    EXPECT_EQ(reply.status, 200) << path << " " << notable_log(*stage.host);
    if (stage.credentialed(path)) resumed_ms = ms_since(back_at);
    if (!resumed_ms) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(resumed_ms.has_value()) << "no request went out with the credential after the "
                                         "control plane came back\n"
                                      << notable_log(*stage.host);
  EXPECT_LE(resumed_ms.value_or(0), kPrompt.count());
  seen << "; credentialed again " << resumed_ms.value_or(-1) << " ms after it came back";
  const auto stats = stage.relay.stats();
  if (refuse_connections) {
    EXPECT_GE(stats.refused, 1u) << "the host never tried to connect during the outage";
    seen << " (" << stats.refused << " connections refused, " << stats.carried << " carried)";
  } else {
    EXPECT_GE(stage.control_plane.refused_reports(), 1u) << "no report was tried in the outage";
    seen << " (" << stage.control_plane.refused_calls() << " calls answered UNAVAILABLE, "
         << stage.control_plane.refused_reports() << " of them reports)";
  }
  EXPECT_EQ(stage.burst(prefix + "/then", 2, 10, kPrompt + kSlack), 20u);
  for (const auto& path : stage.answered_paths()) {
    if (path.starts_with(prefix + "/then/")) {
      EXPECT_TRUE(stage.credentialed(path)) << path << " went without the credential";
    }
  }

  expect_clean_stop(stage, seen);

  // The ERROR lines from the outage to the host's end: those that a limit holds back must be
  // counted in a line by then (at the next window, when the control plane answers again, or at
  // the exit).
  const auto errors = error_lines(stage.host->standard_error(), log_before);
  const auto with_count = std::count_if(errors.begin(), errors.end(), carries_a_count);
  seen << "; " << errors.size() << " ERROR lines from the outage on, " << with_count
       << " with a count";
  if (!errors.empty()) {
    seen << ", the first: \"" << message_of(errors.front()).substr(0, 200) << "\"";
  }
  if (!refuse_connections) {
    const auto allowed = kErrorLinesPerOutageSecond * (kOutage.count() / 1000 + 2);
    EXPECT_LE(errors.size(), allowed)
        << "an ERROR line per failed call rather than a rate-limited handful, the first: "
        << (errors.empty() ? "" : errors.front());
    EXPECT_GE(with_count, 1) << "no ERROR line of the outage says how many failures it stands for";
  }
  summary = name + ": " + seen.str();
}

// The control plane `rtt` away: a burst of requests, and every event of it arrives.
void distant(milliseconds rtt, std::string& summary) {
  const std::string name = "RoundTripOf" + std::to_string(rtt.count()) + "ms";
  SCOPED_TRACE(name);
  std::ostringstream seen;
  Stage stage;
  stage.relay.set_delay(rtt / 2, rtt / 2);
  stage.start_host(true);
  ASSERT_NE(stage.proxy_port, 0) << stage.host->standard_error();
  ASSERT_EQ(stage.ask("/warm-up", kPrompt + kSlack).status, 200) << notable_log(*stage.host);
  ASSERT_TRUE(stage.credentialed("/warm-up")) << "the warm-up went without the credential";

  constexpr int kClients = 6;
  constexpr int kEach = 400;
  const auto burst_at = Clock::now();
  const auto answered =
      stage.burst("/rtt" + std::to_string(rtt.count()), kClients, kEach, kPrompt + kSlack);
  const auto burst_ms = ms_since(burst_at);
  EXPECT_EQ(answered, static_cast<std::size_t>(kClients * kEach)) << notable_log(*stage.host);
  std::size_t credentialed = 0;
  for (const auto& path : stage.answered_paths()) credentialed += stage.credentialed(path) ? 1 : 0;
  EXPECT_EQ(credentialed, answered + 1) << "requests that went without the credential";
  seen << answered << " requests in " << burst_ms << " ms, " << credentialed << " credentialed";

  // The burst's events reach the control plane while the host runs: all but a partial batch.
  const auto events = 2 * (answered + 1);
  const auto drain_at = Clock::now();
  const bool drained =
      eventually([&] { return stage.control_plane.event_count() + 49 >= events; }, kDrainBound);
  EXPECT_TRUE(drained) << stage.control_plane.event_count() << " of " << events
                       << " events reported " << kDrainBound.count() << " ms after the burst";
  seen << "; " << stage.control_plane.event_count() << " of " << events << " events arrived "
       << ms_since(drain_at) << " ms after the burst (" << ms_since(burst_at)
       << " ms after its start), the largest backlog "
       << largest_backlog(stage.host->standard_error());
  expect_clean_stop(stage, seen);
  summary = name + ": " + seen.str();
}

// SIGTERM while the control plane is frozen, open connection and new ones alike, with a backlog
// of events: the stop gives up at the end of its grace period and says what it abandoned.
void stop_while_frozen(std::string& summary) {
  SCOPED_TRACE("SigtermWhileFrozenWithABacklog");
  std::ostringstream seen;
  Stage stage;
  const milliseconds grace = seconds(kFrozenStopGraceSeconds);
  stage.start_host(true, {"--stop-grace", std::to_string(kFrozenStopGraceSeconds)});
  ASSERT_NE(stage.proxy_port, 0) << "the host takes no --stop-grace yet?\n"
                                 << stage.host->standard_error();
  ASSERT_EQ(stage.ask("/warm-up", kPrompt).status, 200) << notable_log(*stage.host);
  ASSERT_TRUE(stage.credentialed("/warm-up")) << "the warm-up went without the credential";
  stage.control_plane.wait_until_idle(kPrompt);
  stage.relay.hold_new();
  stage.relay.freeze_open();

  // The directive and the credential are cached: the traffic goes on regardless.
  constexpr int kClients = 4;
  constexpr int kEach = 150;
  const auto answered = stage.burst("/backlog", kClients, kEach, kPrompt + kSlack);
  EXPECT_EQ(answered, static_cast<std::size_t>(kClients * kEach)) << notable_log(*stage.host);
  std::size_t credentialed = 0;
  for (const auto& path : stage.answered_paths()) credentialed += stage.credentialed(path) ? 1 : 0;
  EXPECT_EQ(credentialed, answered + 1);
  seen << answered << " requests with the control plane frozen, " << credentialed
       << " credentialed";
  // A report is out on the frozen connection when the signal comes.
  std::this_thread::sleep_for(milliseconds(1000));

  const auto stop = stage.stop(grace + kSlack);
  const auto total = 2 * (stage.answered_paths().size());
  const auto delivered = stage.control_plane.event_count();
  EXPECT_TRUE(stop.ended) << "the host did not end within " << (grace + kSlack).count()
                          << " ms of SIGTERM\n"
                          << notable_log(*stage.host);
  EXPECT_LE(stop.took_ms, (grace + kExitMargin).count())
      << "the stop outlasted its grace period of " << grace.count() << " ms";
  EXPECT_NE(stop.status, 0) << "events were abandoned, yet the host ended with status 0";
  EXPECT_TRUE(stop.line.sent.has_value() && stop.line.abandoned.has_value())
      << "no exit line with the counts sent and abandoned\n"
      << notable_log(*stage.host);
  EXPECT_GT(stop.line.abandoned.value_or(0), 0u) << stop.line.text;
  EXPECT_EQ(delivered + stop.line.abandoned.value_or(0), total)
      << "the events received and those abandoned are not all there were";
  seen << "; stopped in " << stop.took_ms << " ms (grace " << grace.count() << " ms) with status "
       << stop.status << ": \"" << message_of(stop.line.text) << "\"; " << delivered << " of "
       << total << " events received";
  summary = "SigtermWhileFrozenWithABacklog: " + seen.str();
}

// Four workers serving keep-alive clients at once, then SIGTERM as soon as the last answer is in,
// with the burst's events still queued (the control plane 50 ms away, so that reports lag behind
// the four producers): the stop sends every one of them (the queue's bound is far off, so nothing
// is dropped) and says so.
void stop_under_four_workers(std::string& summary) {
  SCOPED_TRACE("SigtermUnderFourWorkers");
  std::ostringstream seen;
  Stage stage;
  stage.relay.set_delay(milliseconds(25), milliseconds(25));
  stage.start_host(true, {"--workers", "4"});
  ASSERT_NE(stage.proxy_port, 0) << stage.host->standard_error();
  ASSERT_EQ(stage.ask("/warm-up", kPrompt + kSlack).status, 200) << notable_log(*stage.host);
  ASSERT_TRUE(stage.credentialed("/warm-up")) << "the warm-up went without the credential";

  // More clients than workers, so that every worker serves several connections at once.
  constexpr int kClients = 12;
  constexpr int kEach = 150;
  const auto answered = stage.burst("/four-workers", kClients, kEach, kPrompt + kSlack);
  EXPECT_EQ(answered, static_cast<std::size_t>(kClients * kEach)) << notable_log(*stage.host);
  std::size_t credentialed = 0;
  for (const auto& path : stage.answered_paths()) credentialed += stage.credentialed(path) ? 1 : 0;
  EXPECT_EQ(credentialed, answered + 1) << "requests that went without the credential";
  const std::size_t events = 2 * (answered + 1);
  const std::size_t received_before = std::min(events, stage.control_plane.event_count());
  seen << answered << " requests from " << kClients << " clients on 4 workers, " << credentialed
       << " credentialed; " << events - received_before << " of " << events
       << " events not yet received at SIGTERM";

  expect_clean_stop(stage, seen);
  const auto log = stage.host->standard_error();
  EXPECT_EQ(log.find("Reached event queue memory boundary"), std::string::npos)
      << "events dropped far below the queue's bound\n"
      << notable_log(*stage.host);
  EXPECT_EQ(stage.control_plane.event_count(), events)
      << "the events received are not the two of every answered request";
  summary = "SigtermUnderFourWorkers: " + seen.str();
}

TEST(ControlPlaneRelayTest, EveryRowRecoversOrStopsWithinItsBound) {
  const std::vector<std::pair<std::string, std::function<void(std::string&)>>> rows = {
      {"FreezeTheOpenConnection", freeze_the_open_connection},
      {"RefuseNewConnections", [](std::string& s) { outage(true, s); }},
      {"ControlPlaneAnswersUnavailable", [](std::string& s) { outage(false, s); }},
      {"RoundTripOf20ms", [](std::string& s) { distant(milliseconds(20), s); }},
      {"RoundTripOf50ms", [](std::string& s) { distant(milliseconds(50), s); }},
      {"SigtermWhileFrozenWithABacklog", stop_while_frozen},
      {"SigtermUnderFourWorkers", stop_under_four_workers},
  };
  // KESTRO_RELAY_ROWS=Name,Name runs only those rows.
  std::set<std::string> only;
  if (const char* chosen = std::getenv("KESTRO_RELAY_ROWS")) {
    std::istringstream names(chosen);
    for (std::string name; std::getline(names, name, ',');) only.insert(name);
  }
  std::vector<std::string> summaries(rows.size());
  std::vector<long> took(rows.size());
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!only.empty() && !only.contains(rows[i].first)) continue;
    threads.emplace_back([&, i] {
      const auto row_start = Clock::now();
      rows[i].second(summaries[i]);
      took[i] = ms_since(row_start);
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!only.empty() && !only.contains(rows[i].first)) continue;
    std::cout << "[relay] "
              << (summaries[i].empty() ? rows[i].first + ": (stopped early)" : summaries[i]) << " ["
              << took[i] << " ms]\n";
  }
  std::cout << "[relay] the table took " << ms_since(start) << " ms\n";
}

}  // namespace
}  // namespace kestro::testing::proxy_host
