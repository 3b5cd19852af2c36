// The gRPC channel's response path: arbitrary bytes from the server, after the client's preface,
// into the client's HTTP/2 session with two calls open (streams 1 and 3), through nghttp2, the
// gRPC response rules and the message reader. The connection then ends as a broken one would.
//
// Input: the first byte picks how the bytes are cut into reads (its low four bits, plus one, as
// the read size in units of 64 bytes; 0 feeds everything at once), with its high bit whether
// stream 3 is cancelled half-way, and with the bit 0x40 whether stream 3 may be handed back when
// the server does not process it (refused, beyond a GOAWAY's last stream); the rest is what the
// server sends.
//
// Checked: nothing escapes as an exception; each call hears on_head at most once and never after
// its end, messages only between its head and its end, and exactly one end, unless it was handed
// back unended, whole and once (only stream 3, only when allowed); an ending status is never Ok
// with messages missing their head; no message exceeds the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "kestro/rpc/http2_session.hpp"

namespace {

using kestro::rpc::CallObserver;
using kestro::rpc::Http2Session;
using kestro::rpc::Metadata;
using kestro::rpc::Status;
using kestro::rpc::StatusCode;

constexpr std::size_t kLimit = 64 * 1024;

void check(bool condition) {
  if (!condition) std::abort();
}

class Observer final : public CallObserver {
 public:
  void on_head(const Metadata&) override {
    check(!head_ && !ended_);
    head_ = true;
  }
  void on_message(std::string message) override {
    check(head_ && !ended_);
    check(message.size() <= kLimit);
  }
  void on_end(Status status) override {
    check(!ended_);
    check(status.code != StatusCode::Ok || head_);
    ended_ = true;
  }
  bool ended() const { return ended_; }

 private:
  bool head_ = false;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t piece = (control & 0x0f) == 0 ? bytes.size() : (control & 0x0f) * 64u;
  const bool cancel_second = (control & 0x80) != 0;
  const bool retry_second = (control & 0x40) != 0;

  Http2Session session(kLimit);
  auto first = std::make_shared<Observer>();
  auto second = std::make_shared<Observer>();
  kestro::rpc::StreamRequest request{"http", "127.0.0.1:1", "/test.Service/Method",
                                     Metadata{{"grpc-timeout", "1S"}}, std::string(5, '\0')};
  auto id1 = session.submit(request, first);
  auto id3 = session.submit(request, second, retry_second);
  check(id1 && *id1 == 1 && id3 && *id3 == 3);
  std::string out;
  session.take_output(out);

  const std::size_t half = bytes.size() / 2;
  std::size_t fed = 0;
  bool broken = false;
  bool handed_back = false;
  const auto take_unprocessed = [&] {
    for (auto& item : session.take_unprocessed()) {
      check(retry_second && !handed_back && item.observer == second && !second->ended());
      check(item.request.body == request.body && item.request.path == request.path);
      handed_back = true;
    }
  };
  while (fed < bytes.size() && !broken) {
    const std::size_t n = std::min(piece == 0 ? bytes.size() : piece, bytes.size() - fed);
    if (cancel_second && fed <= half && fed + n > half) session.cancel(3);
    broken = !session.receive(bytes.substr(fed, n));
    fed += n;
    take_unprocessed();
    out.clear();
    session.take_output(out);
    take_unprocessed();
    if (!session.wants_read() && !session.wants_write()) break;
  }
  session.fail_all("The server closed the connection");
  take_unprocessed();
  check(first->ended());
  check(second->ended() != handed_back || cancel_second);
  return 0;
}
