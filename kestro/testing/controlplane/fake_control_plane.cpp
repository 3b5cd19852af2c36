#include "kestro/testing/controlplane/fake_control_plane.hpp"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace kestro::testing::controlplane {

namespace {

// gRPC frees itself when its last user lets go, and that user is not always the server: a
// server's connections (their transports, channel stacks and event engine) can be torn down on
// one of gRPC's own threads after ~Server has returned. From there gRPC cannot join its threads,
// so it hands its clean-up to a detached thread, and the process may reach exit() while that
// thread is still joining the workers. A worker that did the server's TLS holds OpenSSL's
// per-thread error state, which only the worker's exit frees; if OpenSSL's exit-time clean-up has
// run first, that state is leaked, or freed twice. So a test binary lets gRPC finish before it
// ends: grpc_is_initialized() waits on gRPC's init lock, which the clean-up holds throughout, and
// turns false only once every thread is joined.
class GrpcShutdownEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (grpc_is_initialized() != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// Registered when this file is linked in, that is, when a test binary uses the fake control
// plane; GoogleTest owns the environment from here on.
[[maybe_unused]] ::testing::Environment* const grpc_shutdown_environment =
    ::testing::AddGlobalTestEnvironment(new GrpcShutdownEnvironment);

}  // namespace

void StreamFeed::push_raw(std::string bytes) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    items_.push_back(Item{std::move(bytes), grpc::Status::OK, {}});
    wake = wake_;
  }
  if (wake) {
    wake();
  }
}

void StreamFeed::finish(grpc::Status status, MetadataList trailers) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    items_.push_back(Item{std::nullopt, std::move(status), std::move(trailers)});
    wake = wake_;
  }
  if (wake) {
    wake();
  }
}

std::optional<std::string> RecordedCall::header(std::string_view name) const {
  for (const auto& [n, v] : metadata) {
    if (n == name) {
      return v;
    }
  }
  return std::nullopt;
}

std::vector<std::string> RecordedCall::headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : metadata) {
    if (n == name) {
      out.push_back(v);
    }
  }
  return out;
}

void RecordedCall::parse_or_fail(google::protobuf::MessageLite& message) const {
  EXPECT_TRUE(message.ParseFromString(request)) << "request of " << method << " does not parse";
}

struct FakeControlPlane::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, std::deque<Answer>, std::less<>> queued;
  std::map<std::string, Answer, std::less<>> always;
  std::vector<RecordedCall> calls;
  bool record_calls = true;
  int active = 0;
  std::size_t peak_active = 0;
  std::unique_ptr<grpc::CallbackGenericService> service;
  std::function<std::optional<Answer>(const RecordedCall&)> responder;

  Answer take(const RecordedCall& call) {
    if (responder) {
      if (auto answer = responder(call)) {
        return std::move(*answer);
      }
    }
    const std::string_view method = call.method;
    std::lock_guard lock(mutex);
    if (auto it = queued.find(method); it != queued.end() && !it->second.empty()) {
      Answer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    if (auto it = always.find(method); it != always.end()) {
      return it->second;
    }
    return Answer::failure(grpc::StatusCode::UNIMPLEMENTED, "unscripted method");
  }
};

namespace {

std::string to_string(const grpc::string_ref& s) { return std::string(s.data(), s.size()); }

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) {
    return out;
  }
  for (const auto& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

}  // namespace

// Serves one call: reads the request, then writes the scripted answer step by step. A step is
// started by whichever thread finds the call idle (a grpc reaction or a feed push).
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(grpc::GenericCallbackServerContext* context,
              std::shared_ptr<FakeControlPlane::State> state)
      : context_(context), state_(std::move(state)), link_(std::make_shared<Link>()) {
    link_->reactor = this;
    const std::string& path = context->method();
    call_.method = path.substr(path.rfind('/') + 1);
    call_.peer = context->peer();
    for (const auto& [name, value] : context->client_metadata()) {
      call_.metadata.emplace_back(to_string(name), to_string(value));
    }
    const auto deadline = context->deadline();
    if (deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365)) {
      call_.deadline = deadline;
    }
    {
      std::lock_guard lock(state_->mutex);
      ++state_->active;
      state_->peak_active = std::max(state_->peak_active, static_cast<std::size_t>(state_->active));
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      call_.request = to_bytes(in_);
    }
    answer_ = state_->take(call_);
    if (state_->record_calls) {
      std::lock_guard lock(state_->mutex);
      state_->calls.push_back(call_);
    }
    state_->changed.notify_all();
    for (const auto& [name, value] : answer_.headers) {
      context_->AddInitialMetadata(name, value);
    }
    if (answer_.feed) {
      std::lock_guard lock(answer_.feed->mutex_);
      answer_.feed->wake_ = [link = link_] {
        std::lock_guard link_lock(link->mutex);
        if (link->reactor) {
          link->reactor->pump();
        }
      };
    }
    if (answer_.send_headers) {
      busy_ = true;
      StartSendInitialMetadata();
    } else {
      pump();
    }
  }

  void OnSendInitialMetadataDone(bool) override {
    busy_ = false;
    pump();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      write_failed_ = true;
    }
    busy_ = false;
    pump();
  }

  void OnCancel() override {
    cancelled_ = true;
    pump();
  }

  void OnDone() override {
    {
      std::lock_guard lock(link_->mutex);
      link_->reactor = nullptr;
    }
    {
      std::lock_guard lock(state_->mutex);
      --state_->active;
    }
    state_->changed.notify_all();
    delete this;
  }

 private:
  struct Link {
    std::mutex mutex;
    CallReactor* reactor = nullptr;
  };

  enum class Step { Idle, Write, Finish };

  void pump() {
    for (;;) {
      if (busy_.exchange(true)) {
        return;
      }
      grpc::Status status;
      const Step step = next_step(status);
      if (step == Step::Write) {
        StartWrite(&out_);
        return;
      }
      if (step == Step::Finish) {
        Finish(status);
        return;
      }
      busy_ = false;
      if (!has_work()) {
        return;
      }
    }
  }

  bool has_work() {
    if (finished_) {
      return false;
    }
    if (cancelled_ || write_failed_ || next_message_ < answer_.messages.size()) {
      return true;
    }
    if (answer_.feed) {
      std::lock_guard lock(answer_.feed->mutex_);
      return !answer_.feed->items_.empty();
    }
    return !answer_.hold_open;
  }

  Step next_step(grpc::Status& status) {
    if (finished_) {
      return Step::Idle;
    }
    if (cancelled_ || write_failed_) {
      finished_ = true;
      status = grpc::Status::CANCELLED;
      return Step::Finish;
    }
    if (next_message_ < answer_.messages.size()) {
      out_ = to_buffer(answer_.messages[next_message_++]);
      return Step::Write;
    }
    if (answer_.feed) {
      std::lock_guard lock(answer_.feed->mutex_);
      auto& items = answer_.feed->items_;
      if (items.empty()) {
        return Step::Idle;
      }
      auto item = std::move(items.front());
      items.pop_front();
      if (item.message) {
        out_ = to_buffer(*item.message);
        return Step::Write;
      }
      for (const auto& [name, value] : item.trailers) {
        context_->AddTrailingMetadata(name, value);
      }
      finished_ = true;
      status = item.status;
      return Step::Finish;
    }
    if (answer_.hold_open) {
      return Step::Idle;
    }
    for (const auto& [name, value] : answer_.trailers) {
      context_->AddTrailingMetadata(name, value);
    }
    finished_ = true;
    status = answer_.status;
    return Step::Finish;
  }

  grpc::GenericCallbackServerContext* context_;
  std::shared_ptr<FakeControlPlane::State> state_;
  std::shared_ptr<Link> link_;
  RecordedCall call_;
  Answer answer_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::size_t next_message_ = 0;
  std::atomic<bool> busy_ = false;
  std::atomic<bool> cancelled_ = false;
  std::atomic<bool> write_failed_ = false;
  std::atomic<bool> finished_ = false;
};

class FakeService final : public grpc::CallbackGenericService {
 public:
  explicit FakeService(std::weak_ptr<FakeControlPlane::State> state) : state_(std::move(state)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new CallReactor(context, state_.lock());
  }

 private:
  std::weak_ptr<FakeControlPlane::State> state_;
};

FakeControlPlane::FakeControlPlane() : FakeControlPlane(Options{}) {}

FakeControlPlane::FakeControlPlane(Options options) : state_(std::make_shared<State>()) {
  state_->service = std::make_unique<FakeService>(state_);
  state_->responder = std::move(options.responder);
  state_->record_calls = options.record_calls;
  host_ = options.listen_address.substr(0, options.listen_address.rfind(':'));
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (options.tls) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back(
        {options.tls->private_key_pem, options.tls->certificate_chain_pem});
    credentials = grpc::SslServerCredentials(ssl);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.listen_address, credentials, &port_);
  builder.RegisterCallbackGenericService(state_->service.get());
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    ADD_FAILURE() << "the fake control plane did not start";
  }
}

FakeControlPlane::~FakeControlPlane() {
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
}

std::string FakeControlPlane::address() const { return host_ + ":" + std::to_string(port_); }

void FakeControlPlane::answer(std::string_view method, Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->queued[std::string(method)].push_back(std::move(answer));
}

void FakeControlPlane::answer_always(std::string_view method, Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->always[std::string(method)] = std::move(answer);
}

std::vector<RecordedCall> FakeControlPlane::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<RecordedCall> FakeControlPlane::calls(std::string_view method) const {
  std::vector<RecordedCall> out;
  for (auto& c : calls()) {
    if (c.method == method) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

bool FakeControlPlane::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->calls.size() >= count; });
}

std::size_t FakeControlPlane::peak_open_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak_active;
}

bool FakeControlPlane::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->active == 0; });
}

}  // namespace kestro::testing::controlplane
