#pragma once

// An in-process control plane for tests: a real grpc++ server on loopback (plain or TLS) that
// serves `kestro.CuspCommander` from scripted answers and records every call. It encodes and
// decodes with the protobuf code generated from proto/kestro.proto, so the agent's hand-written
// codec always meets an independent implementation.

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro.pb.h"

namespace grpc {
class Server;
}

namespace kestro::testing::controlplane {

using MetadataList = std::vector<std::pair<std::string, std::string>>;

// Messages that a GetCommands answer sends while its call is open, pushed by the test.
class StreamFeed {
 public:
  void push(const kestro::CommandResponse& command) { push_raw(command.SerializeAsString()); }
  // Bytes of one gRPC message, sent as they are.
  void push_raw(std::string bytes);
  // Ends the call with `status` and these trailers once every pushed message is written.
  void finish(grpc::Status status = grpc::Status::OK, MetadataList trailers = {});

 private:
  friend class FakeControlPlane;
  friend class CallReactor;
  struct Item {
    std::optional<std::string> message;
    grpc::Status status;
    MetadataList trailers;
  };
  std::mutex mutex_;
  std::deque<Item> items_;
  std::function<void()> wake_;  // set while a call serves this feed
};

// One scripted answer to a call.
struct Answer {
  // Initial metadata. With `send_headers` false and no messages the answer is trailers-only.
  MetadataList headers;
  bool send_headers = true;
  // Encoded messages, written in order.
  std::vector<std::string> messages;
  MetadataList trailers;
  grpc::Status status = grpc::Status::OK;
  // Keep the call open after the messages until the client cancels it or its deadline passes.
  bool hold_open = false;
  // Further messages pushed while the call is open (GetCommands); the feed's finish ends it.
  std::shared_ptr<StreamFeed> feed;

  // One message, then status 0.
  template <class Proto>
  static Answer reply(const Proto& message) {
    Answer a;
    a.messages.push_back(message.SerializeAsString());
    return a;
  }
  // A trailers-only failure.
  static Answer failure(grpc::StatusCode code, const std::string& message) {
    Answer a;
    a.send_headers = false;
    a.status = grpc::Status(code, message);
    return a;
  }
};

// A call as the server saw it.
struct RecordedCall {
  std::string method;   // "GetPolicy"
  std::string request;  // the bytes of the request message
  MetadataList metadata;
  // The client's address as grpc names it ("ipv4:127.0.0.1:40312"): calls that share one HTTP/2
  // connection share it.
  std::string peer;
  // The deadline the client set; none when it set none.
  std::optional<std::chrono::system_clock::time_point> deadline;

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headers(std::string_view name) const;

  // The request decoded by the generated code; fails the test when it does not parse.
  template <class Proto>
  Proto request_as() const {
    Proto p;
    parse_or_fail(p);
    return p;
  }

 private:
  void parse_or_fail(google::protobuf::MessageLite& message) const;
};

// The server's certificate chain and key, PEM.
struct ServerTls {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

class FakeControlPlane {
 public:
  struct Options {
    std::optional<ServerTls> tls;  // plain loopback when absent
    // "host:port"; port 0 picks a free one.
    std::string listen_address = "127.0.0.1:0";
    // Decides the answer of a call, request in hand, before the scripted answers; std::nullopt
    // passes the call on to them. Runs on a grpc thread.
    std::function<std::optional<Answer>(const RecordedCall&)> responder = nullptr;
    // Off for long runs (benchmarks): calls() then stays empty instead of growing per call.
    bool record_calls = true;
  };

  FakeControlPlane();
  explicit FakeControlPlane(Options options);
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  // The listening host and the bound port, "127.0.0.1:<port>" by default.
  std::string address() const;
  int port() const { return port_; }

  // Answers the next call of `method` ("GetPolicy"); answers queue in order.
  void answer(std::string_view method, Answer answer);
  // Answers every call of `method` once its queue is empty. Unscripted methods fail with
  // UNIMPLEMENTED.
  void answer_always(std::string_view method, Answer answer);

  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(std::string_view method) const;
  // Blocks until `count` calls have arrived or `timeout` has passed; true when they have.
  bool wait_for_calls(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The most calls that were open at once since the start.
  std::size_t peak_open_calls() const;
  // Blocks until every call the server took has ended.
  bool wait_until_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  friend class CallReactor;
  friend class FakeService;
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<grpc::Server> server_;
  std::string host_;
  int port_ = 0;
};

}  // namespace kestro::testing::controlplane
