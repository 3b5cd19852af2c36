#pragma once

// Channel: a gRPC client channel over one HTTP/2 connection (TLS with ALPN "h2", or plain HTTP/2
// with prior knowledge). Copies share the connection; concurrent calls are streams on it. The
// connection is opened by the first call (or ready()) and opened again by the next call after it
// broke, the server sent GOAWAY, or it fell silent (a PING went unanswered, a call ran out its
// deadline with nothing received since it started, or calls waited out the liveness window for
// the server's flow-control window), after a back-off when it failed (ChannelOptions). A call the
// server did not process (its stream refused, or beyond a GOAWAY's last stream) is sent again
// once on a new connection.
//
// What a server sends is read with bounds: a header block of any length (CONTINUATION frames
// without end) fails its own call alone, and the bytes held for a server that does not read are
// bounded (about 1 MiB): one that keeps sending PINGs or SETTINGS meanwhile is closed as flooding,
// its calls ending with code Unavailable. TLS messages of the server's after the handshake
// (session tickets, key updates) may come split over any number of records.
//
// No threads of its own: the connection lives on a strand of the executor the channel was made
// with, and calls may come from any thread; each call resumes its caller on the caller's own
// executor. Cancelling a call's wait (an Asio cancellation signal, as `||` of the awaitable
// operators sends) resets its stream with CANCEL and frees it at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestro/core/result.hpp"
#include "kestro/rpc/protocol.hpp"
#include "kestro/rpc/status.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kestro::rpc {

namespace asio = boost::asio;

struct ChannelOptions {
  // A host name or an IP address (without brackets), and the port.
  std::string host;
  std::uint16_t port = 0;
  // TLS when set: the server is verified against the context's roots and `host`, and must agree
  // to "h2". Plain HTTP/2 with prior knowledge when null (loopback and tests).
  std::shared_ptr<asio::ssl::context> tls;
  std::size_t max_receive_message_size = kDefaultMaxReceiveMessageSize;
  // How long opening a connection (TCP and TLS) may take.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  // Liveness of an open connection, for one that goes silent without closing (a relay that
  // hangs, a dropped NAT entry). While calls are open on it and nothing has come from the server
  // for `ping_after_silence`, the channel sends an HTTP/2 PING (at once when a call starts on a
  // connection that has been that quiet). When a PING waits for its ACK and nothing at all comes
  // for `ping_timeout`, the connection is dead: it is closed, its calls end with code Unavailable,
  // and the next call opens a new one. The same holds for a connection that answers PINGs but
  // lets calls wait on its flow-control window: when request bytes are held back by the server's
  // window and no frame that moves a call (WINDOW_UPDATE, HEADERS, DATA, RST_STREAM) comes for
  // `ping_after_silence` + `ping_timeout`, it is closed as dead. A call that runs out its deadline
  // with nothing received on its connection since it started sends the next call to a new
  // connection too (and PINGs the old one for the calls still on it). A connection without calls
  // is not pinged.
  std::chrono::milliseconds ping_after_silence = std::chrono::seconds(5);
  std::chrono::milliseconds ping_timeout = std::chrono::seconds(10);
  // A gRPC server takes a PING that comes less than 5 minutes after the one before, with no
  // HEADERS or DATA of its own in between, for abuse, and answers the third such PING with GOAWAY
  // ("too_many_pings"). So once two PINGs went out with no such frame from the server since (a
  // call it holds, a quiet command stream), the next waits until this long after the last, unless
  // it is the third and a call started since the second (that call is checked at once) or ran out
  // its deadline (as above).
  std::chrono::milliseconds ping_interval_without_data = std::chrono::seconds(330);
  // Opening connections again after failures. A connection that could not be opened, or that
  // ended before the server answered any call on it (GOAWAY at once, closed, found dead), is a
  // failure; after one, no connection is opened for `reconnect_backoff_initial`, after each
  // further one in a row for 1.6 times as long as before, up to `reconnect_backoff_max`. Calls
  // and ready() meanwhile fail at once with the last failure's error, as for a control plane that
  // cannot be reached. A connection on which the server answered ends the series: the next one is
  // opened at once. A call that the server did not process is sent again once, on a new
  // connection, without waiting for the back-off. While the back-off holds after a server that
  // did not accept TCP at all (refused, unreachable, timed out), a call that needs it still fails
  // at once but tries TCP in the background (a few times a second at most): once the server
  // accepts TCP again, the connection is opened at once, so calls are served again within moments
  // of the server's return. A server that accepts TCP and then fails (TLS, HTTP/2, a GOAWAY before
  // answering) sees no more connections than the back-off allows.
  std::chrono::milliseconds reconnect_backoff_initial = std::chrono::seconds(1);
  std::chrono::milliseconds reconnect_backoff_max = std::chrono::seconds(120);
};

// One call's request.
struct CallRequest {
  std::string path;  // "/kestro.CuspCommander/GetPolicy"
  // Sent as headers, less the names the gRPC layer sets itself. A "grpc-timeout" entry goes out
  // unchanged and is also enforced here as the call's deadline.
  Metadata metadata;
  std::string message;  // the encoded request message, sent as the one message of the body
  // A deadline of the caller's own, enforced but not sent.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // `message` already is the body: the one message with its length prefix (frame_message's
  // form), written so by a caller whose message is too large to be copied once more.
  bool message_framed = false;
};

// A unary call's answer: the first message of the body and the head's metadata with the
// trailers merged in.
struct UnaryResponse {
  Metadata metadata;
  std::string message;
};
using UnaryResult = core::Result<UnaryResponse, Status>;

// One item of a server stream: a message, or the status that ended the stream.
using StreamItem = core::Result<std::string, Status>;

namespace detail {
class Call;
struct ChannelState;
}  // namespace detail

// The messages of a server-streaming call. It owns the call: it stays usable when every copy of
// its channel is gone, and dropping it resets the stream if it is still open.
class ServerStream {
 public:
  // A stream that has ended.
  ServerStream() = default;
  explicit ServerStream(std::shared_ptr<detail::Call> call);
  ServerStream(ServerStream&&) noexcept = default;
  ServerStream& operator=(ServerStream&& other) noexcept;
  ~ServerStream();

  // The next message; a status (after which the stream has ended); or none once it ended
  // normally. Cancelling the wait throws operation_aborted and leaves the stream as it was.
  asio::awaitable<std::optional<StreamItem>> next();

 private:
  void release();
  std::shared_ptr<detail::Call> call_;
};

using StreamResult = core::Result<ServerStream, Status>;

// Counts for tests and diagnostics.
struct ChannelStats {
  std::size_t connections_opened = 0;
  std::size_t open_streams = 0;  // on the current connection
  std::size_t pings_sent = 0;    // on the current connection
  // On the current connection: the most bytes that were held for the server at once, taken from
  // HTTP/2 and not yet written.
  std::size_t largest_output_held = 0;
};

class Channel {
 public:
  // Does no I/O.
  Channel(asio::any_io_executor executor, ChannelOptions options);

  // Completes once a connection is open, opening one if needed; fails with the connection's
  // error ("could not connect to host:port: Connection refused").
  asio::awaitable<core::Result<void>> ready() const;

  // A unary call: completes with the answer or a status; never throws.
  asio::awaitable<UnaryResult> unary(CallRequest&& request) const;

  // A server-streaming call: completes once the response head is accepted.
  asio::awaitable<StreamResult> server_streaming(CallRequest&& request) const;

  asio::awaitable<ChannelStats> stats() const;

  // "host:port" as the requests' ":authority".
  const std::string& authority() const;

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace kestro::rpc
